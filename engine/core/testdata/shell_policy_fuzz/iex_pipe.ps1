Get-Content .\setup.ps1 -Raw | iex
