// The tests' precompiled header: the tree's, and GoogleTest, which every test file includes.
#pragma once
#include "pch.hpp"

#include <gtest/gtest.h>
