# Channel-output plug-in libraries, one nrp_output_plugin() line each.
nrp_output_plugin(Debug channeloutput/DebugOutput.cpp)
nrp_output_plugin(UDPOutput channeloutput/UDPOutput.cpp channeloutput/E131.cpp channeloutput/ArtNet.cpp channeloutput/DDP.cpp channeloutput/KiNet.cpp
                  channeloutput/Twinkly.cpp)
# Reachability probes of receivers that do not answer ICMP go over HTTP.
target_link_libraries(nrp-co-UDPOutput PRIVATE PkgConfig::CURL)
# Its destinations are carried by the UDP output, whose instance it adds them to.
nrp_output_plugin(GenericUDP channeloutput/GenericUDPOutput.cpp)
target_link_libraries(nrp-co-GenericUDP PRIVATE nrp-co-UDPOutput)
# LED panels on a ColorLight receiver card, for "LEDPanelMatrix" outputs of subType "ColorLight5a75".
nrp_output_plugin(matrix-ColorLight5a75 channeloutput/ColorLight-5a-75.cpp)
# LED panels on a Linsn RV9 receiver card, for "LEDPanelMatrix" outputs of subType "LinsnRV9".
nrp_output_plugin(matrix-LinsnRV9 channeloutput/Linsn-RV9.cpp)
# Publishes one light through the daemon's MQTT client.
nrp_output_plugin(MQTT channeloutput/MQTTOutput.cpp)
# LOR controller units and LOR pixel units on a serial port.
nrp_output_plugin(LOR channeloutput/LOR.cpp)
nrp_output_plugin(LOREnhanced channeloutput/LOREnhanced.cpp)
# Pixel-string ports shown on an overlay model instead of hardware.
nrp_output_plugin(ModelPixelStrings channeloutput/ModelPixelStrings.cpp)
# Controllers on serial ports (USB adapters, UARTs).
nrp_output_plugin(USBDMX channeloutput/USBDMX.cpp)
nrp_output_plugin(USBPixelnet channeloutput/USBPixelnet.cpp)
nrp_output_plugin(USBRenard channeloutput/USBRenard.cpp)
nrp_output_plugin(USBRelay channeloutput/USBRelay.cpp)
nrp_output_plugin(GenericSerial channeloutput/GenericSerial.cpp)
# Pixel strings and DMX/Pixelnet outputs on BeagleBone cape pins, timed by PRU programs built at start.
nrp_output_plugin(BBB48String channeloutput/BBB48String.cpp channeloutput/BBB48StringBuild.cpp)
nrp_output_plugin(BBBSerial channeloutput/BBBSerial.cpp)
