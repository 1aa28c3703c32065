#pragma once
// The system's version texts, fixed when the build is configured. Every
// function returns a static text that the caller does not free.

const char* getNRPVersion();
const char* getNRPBranch();
const char* getNRPMajorVersion();
const char* getNRPMinorVersion();
const char* getNRPVersionTriplet();

// The banner printed for the daemon's -V option.
void printVersionInfo();
