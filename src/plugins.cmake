# Channel-output plug-in libraries, one nrp_output_plugin() line each.
nrp_output_plugin(Debug channeloutput/DebugOutput.cpp)
