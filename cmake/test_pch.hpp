// The tests' precompiled header: the tree's, and GoogleTest, which every test file includes.
#pragma once
#include <gtest/gtest.h>

#include "pch.hpp"
