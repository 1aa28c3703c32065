# Companion programs, one nrp_program() line each (sources under tools/, oled/).
nrp_program(fsequtils tools/fsequtils.cpp)
nrp_program(nrp tools/nrp.cpp)
nrp_program(nrpmm tools/nrpmm.cpp)
nrp_program(nrpcapedetect tools/nrpcapedetect.cpp)
nrp_program(nrpoled oled/nrpoled.cpp)
