// The three-to-four processor.

#include "channeloutput/processors/ThreeToFourOutputProcessor.h"

#include <algorithm>

#include <json/json.h>

// Widens RGB pixels to four channels within the same buffer, deriving a white share by the
// configured algorithm. ProcessData walks the block backwards, gets white from the grey test or
// from commonWhite, takes it out of the colours and stores the result in the configured order.
// With an algorithm other than 1 or 2, white stays 0 and the colours pass unchanged.
ThreeToFourOutputProcessor::ThreeToFourOutputProcessor(const Json::Value& config) {
    readCommonSettings(config);
    start = config["start"].asInt();
    count = config["count"].asInt();
    colorOrder = config["colorOrder"].asInt();
    algorithm = config["algorithm"].asInt();
    start = start > 0 ? start - 1 : -1;
}

// The white share of a pixel by algorithm 2, worked in single precision.
static int commonWhite(int r, int g, int b) {
    if (r == 0 && g == 0 && b == 0)
        return 0;
    float scale = 255.0f / std::max({ r, g, b });
    float rs = r * scale, gs = g * scale, bs = b * scale;
    float high = std::max({ rs, gs, bs });
    float low = std::min({ rs, gs, bs });
    // Scaling back gives about the smallest colour: 200, 100, 50 scale by 1.275 to a low of 63.75,
    // which returns to about 50.
    return static_cast<int>(((high + low) * 0.5f - 127.5f) * 2.0f / scale);
}

void ThreeToFourOutputProcessor::ProcessData(unsigned char* channelData) const {
    unsigned char* block = channelData + start;
    // Last pixel first: each 4-channel pixel lands on or after its own 3-channel
    // input, so no input is overwritten before it is read.
    for (int pixel = count - 1; pixel >= 0; --pixel) {
        const unsigned char* in = block + pixel * 3;
        // Copied out first because pixel 0 writes over its own input.
        int r = in[0], g = in[1], b = in[2], w = 0;
        if (algorithm == 1) {
            if (r == g && g == b) {
                w = r;
                r = g = b = 0;
            }
        } else if (algorithm == 2) {
            w = commonWhite(r, g, b);
            if (w < 0) {
                w = 0;
            } else {
                // Rounding could put white above a colour; the cap keeps the subtractions from
                // going negative.
                w = std::min({ w, r, g, b });
                r -= w;
                g -= w;
                b -= w;
            }
        }
        unsigned char* out = block + pixel * 4;
        if (colorOrder == 4123) {
            out[0] = w;
            out[1] = r;
            out[2] = g;
            out[3] = b;
        } else {
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = w;
        }
    }
}

void ThreeToFourOutputProcessor::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(start, start + count * 4 - 1);
}
