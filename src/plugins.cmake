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
# Lighting loads on the board's own pins: one pin a channel, or 74HC595 chains.
nrp_output_plugin(GPIO channeloutput/GPIO.cpp)
nrp_output_plugin(GPIO595 channeloutput/GPIO595.cpp)
# Chips on an I2C bus: MCP23017 port expanders and PCA9685 PWM (servo) boards.
nrp_output_plugin(MCP23017 channeloutput/MCP23017.cpp)
nrp_output_plugin(PCA9685 channeloutput/PCA9685.cpp)
# Chips on SPI that take raw channel data, and the nRF24L01 radio link.
nrp_output_plugin(GenericSPI channeloutput/GenericSPI.cpp)
nrp_output_plugin(SPInRF24L01 channeloutput/SPInRF24L01.cpp)
# Previews in an X11 window: the channels as a picture, and an LED-panel wall
# for "LEDPanelMatrix" outputs of subType "X11PanelMatrix".
find_package(X11 REQUIRED)
nrp_output_plugin(X11Matrix channeloutput/X11Matrix.cpp channeloutput/X11Window.cpp)
target_link_libraries(nrp-co-X11Matrix PRIVATE X11::X11)
nrp_output_plugin(matrix-X11PanelMatrix channeloutput/X11PanelMatrix.cpp channeloutput/X11Window.cpp)
target_link_libraries(nrp-co-matrix-X11PanelMatrix PRIVATE X11::X11)
# Channels as a picture on a frame-buffer overlay model (also type "VirtualMatrix").
nrp_output_plugin(FBMatrix channeloutput/FBMatrix.cpp)
# The virtual display drawn into an overlay model (the player's screen).
nrp_output_plugin(VirtualDisplay channeloutput/VirtualDisplay.cpp)
# The virtual display streamed to web browsers as server-sent events.
nrp_output_plugin(HTTPVirtualDisplay channeloutput/HTTPVirtualDisplay.cpp)
# HUB75 panels on the GPIO pins of a BeagleBone panel cape, clocked out by a PRU program.
nrp_output_plugin(matrix-BBBMatrix channeloutput/BBBMatrix.cpp channeloutput/BBBMatrixEncoding.cpp)
# Pixel strings and DMX/Pixelnet outputs on BeagleBone cape pins, timed by PRU programs built at start.
nrp_output_plugin(BBB48String channeloutput/BBB48String.cpp channeloutput/BBB48StringBuild.cpp)
nrp_output_plugin(BBBSerial channeloutput/BBBSerial.cpp)
