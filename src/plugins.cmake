# Channel-output plug-in libraries, one nrp_output_plugin() line each.
nrp_output_plugin(Debug channeloutput/DebugOutput.cpp)
nrp_output_plugin(UDPOutput channeloutput/UDPOutput.cpp channeloutput/E131.cpp channeloutput/ArtNet.cpp channeloutput/DDP.cpp channeloutput/KiNet.cpp
                  channeloutput/Twinkly.cpp)
# Reachability probes of receivers that do not answer ICMP go over HTTP.
target_link_libraries(nrp-co-UDPOutput PRIVATE PkgConfig::CURL)
# Its destinations are carried by the UDP output, whose instance it adds them to.
nrp_output_plugin(GenericUDP channeloutput/GenericUDPOutput.cpp)
target_link_libraries(nrp-co-GenericUDP PRIVATE nrp-co-UDPOutput)
# Pixel-string ports shown on an overlay model instead of hardware.
nrp_output_plugin(ModelPixelStrings channeloutput/ModelPixelStrings.cpp)
