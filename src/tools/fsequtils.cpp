// fsequtils: converts a sequence file to another version or compression, cuts
// it to channel ranges, merges other sequences onto it frame by frame, or
// describes it as one line of JSON.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fseq/FSEQFile.h"
#include "log.h"
#include "version.h"

namespace {

using Range = FSEQFile::Range;

// Channels the conversion buffers hold at the least; a wider input gets
// buffers as wide as its frames.
constexpr uint32_t BUFFER_CHANNELS = 8216576;
// The range that reads every channel of the input.
constexpr uint32_t ALL_CHANNELS = 999999999;

struct MergeFSEQ {
    std::string filename;
    std::vector<Range> ranges;
    // -M: a zero in the source overwrites the output; -m: zeros are skipped
    bool copyZero = false;
    std::unique_ptr<FSEQFile> file;
};

struct Options {
    int compressionType = FSEQFile::zstd;
    int compressionLevel = -99;
    int fseqMajVersion = 2;
    int fseqMinVersion = 0;
    bool sparse = true;
    bool json = false;
    bool verbose = false;
    std::string outputFilename;
    std::vector<Range> ranges;
    std::vector<MergeFSEQ> mergeFseqs;
};

void usage(const char* name) {
    printf("Usage: %s [OPTIONS] FileName.fseq\n"
           "\n"
           "  Options:\n"
           "   -V                - Print version information\n"
           "   -v                - verbose\n"
           "   -o OUTPUTFILE     - Filename for Output FSEQ\n"
           "   -m FSEQFILE       - FSEQ to merge onto the input, ignoring 0\n"
           "   -M[ FSEQFILE      - FSEQ to merge onto the input, copy 0\n"
           "   -f #              - FSEQ Version\n"
           "   -c (none|zstd|zlib) - Compession type\n"
           "   -l #              - Compression level (-99 for default)\n"
           "   -r (#-# | #+#)    - Channel Range.  Use - to separate start/end channel\n"
           "                            Use + to separate start channel + num channels\n"
           "                       If used before first -m/-M argument, sets a sparse range of output\n"
           "                       If used after -m/-M argument, sets a range to read from last merged "
           "sequence.\n"
           "   -n                - No Sparse. -r will only read the range, but the resulting fseq is not sparse.\n"
           "   -j                - Output the fseq file metadata to json\n"
           "   -h                - This help output\n",
           name);
}

// "A-B" is channels A to B, "A+B" is B channels from A; channels are
// 1-based. False for any other text, so a typo never selects channels.
bool parseRanges(std::vector<Range>& ranges, const char* text) {
    if (!isdigit((unsigned char)text[0]))
        return false;
    char* end;
    errno = 0;
    unsigned long long first = strtoull(text, &end, 10);
    char separator = *end;
    if (separator == '\0' || !isdigit((unsigned char)end[1]))
        return false;
    unsigned long long second = strtoull(end + 1, &end, 10);
    if (*end != '\0' || errno == ERANGE || first < 1)
        return false;
    unsigned long long count;
    if (separator == '-') {
        if (second < first)
            return false;
        count = second - first + 1;
    } else {
        if (second < 1)
            return false;
        count = second;
    }
    if (first - 1 > UINT32_MAX || count > UINT32_MAX || first - 1 + count > uint64_t(UINT32_MAX) + 1)
        return false;
    ranges.emplace_back(uint32_t(first - 1), uint32_t(count));
    return true;
}

// The index of the input file argument; exits for -h, -V and bad options.
int parseArguments(int argc, char* argv[], Options& options) {
    static const struct option longOptions[] = {
        { "help", no_argument, nullptr, 'h' },
        { "output", required_argument, nullptr, 'o' },
        { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "c:l:o:f:r:m:M:hjVvn", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (strcmp(optarg, "none") == 0) {
                options.compressionType = FSEQFile::none;
            } else if (strcmp(optarg, "zstd") == 0) {
                options.compressionType = FSEQFile::zstd;
            } else if (strcmp(optarg, "zlib") == 0) {
                options.compressionType = FSEQFile::zlib;
            } else {
                printf("Unknown compression type: %s\n", optarg);
                exit(1);
            }
            break;
        case 'l':
            options.compressionLevel = atoi(optarg);
            break;
        case 'o':
            options.outputFilename = optarg;
            break;
        case 'f': {
            char* end;
            options.fseqMajVersion = int(strtol(optarg, &end, 10));
            if (*end == '.')
                options.fseqMinVersion = int(strtol(end + 1, nullptr, 10));
            break;
        }
        case 'r': {
            std::vector<Range>& target =
                options.mergeFseqs.empty() ? options.ranges : options.mergeFseqs.back().ranges;
            if (!parseRanges(target, optarg)) {
                usage(argv[0]);
                exit(1);
            }
            break;
        }
        case 'm':
        case 'M': {
            MergeFSEQ merge;
            merge.filename = optarg;
            merge.copyZero = c == 'M';
            options.mergeFseqs.push_back(std::move(merge));
            break;
        }
        case 'n':
            options.sparse = false;
            break;
        case 'j':
            options.json = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'V':
            printVersionInfo();
            exit(0);
        case 'h':
            usage(argv[0]);
            exit(0);
        default:
            usage(argv[0]);
            exit(1);
        }
    }
    return optind;
}

// JSON string content: quotes and backslashes escaped, control bytes as \u.
std::string jsonText(const std::string& text) {
    std::string escaped;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += char(c);
        } else if (c < 0x20) {
            char code[8];
            snprintf(code, sizeof(code), "\\u%04x", c);
            escaped += code;
        } else {
            escaped += char(c);
        }
    }
    return escaped;
}

bool printableHeader(const FSEQFile::VariableHeader& header) {
    for (char code : header.code) {
        if ((unsigned char)code < 0x21 || (unsigned char)code > 0x7F)
            return false;
    }
    for (uint8_t byte : header.data) {
        if (byte != 0 && (byte < 0x20 || byte > 0x7F))
            return false;
    }
    return true;
}

void printJson(const FSEQFile& file) {
    std::string name = file.seqFilename.substr(file.seqFilename.find_last_of('/') + 1);
    printf("{\"Name\": \"%s\", \"Version\": \"%d.%d\", \"ID\": \"%llu\", \"StepTime\": %d, \"NumFrames\": %u, "
           "\"MaxChannel\": %u, \"ChannelCount\": %u",
           jsonText(name).c_str(), file.seqVersionMajor, file.seqVersionMinor, (unsigned long long)file.uniqueId,
           file.seqStepTime, file.seqNumFrames, file.getMaxChannel(), file.seqChannelCount);
    if (!file.variableHeaders.empty()) {
        printf(", \"variableHeaders\": {");
        bool first = true;
        for (const FSEQFile::VariableHeader& header : file.variableHeaders) {
            if (!printableHeader(header))
                continue;
            auto end = std::find(header.data.begin(), header.data.end(), 0);
            printf("%s\"%s\": \"%s\"", first ? "" : ", ", jsonText(std::string(header.code, 2)).c_str(),
                   jsonText(std::string(header.data.begin(), end)).c_str());
            first = false;
        }
        printf("}");
    }
    const V2FSEQFile* v2 = dynamic_cast<const V2FSEQFile*>(&file);
    if (file.seqVersionMajor > 1 && v2) {
        if (!v2->sparseRanges.empty()) {
            printf(", \"Ranges\": [");
            for (size_t i = 0; i < v2->sparseRanges.size(); ++i)
                printf("%s{\"Start\": %u, \"Length\": %u}", i ? "," : "", v2->sparseRanges[i].first,
                       v2->sparseRanges[i].second);
            printf("]");
        }
        printf(", \"CompressionType\": %d", int(v2->compressionType));
    }
    printf("}\n");
}

// Copies a frame of `file` into the buffer; false, with the frame named, when
// it came back dark from a damaged file: such a frame must not pass into the
// output as if the show were dark there.
bool readWhole(const FSEQFile& file, FSEQFile::FrameData* data, std::vector<uint8_t>& buffer, uint32_t frame) {
    if (data && data->readFrame(buffer.data(), uint32_t(buffer.size())) && !file.readFailed())
        return true;
    fprintf(stderr, "Unable to read frame %u of %s\n", frame, file.seqFilename.c_str());
    return false;
}

// Copies a merge source's frame onto the output frame over its ranges; false
// when the source's frame could not be read.
bool mergeFrame(MergeFSEQ& merge, uint32_t frame, std::vector<uint8_t>& frameBuffer,
                std::vector<uint8_t>& mergeBuffer) {
    // A source shorter than the input adds nothing to the frames it lacks.
    if (frame >= merge.file->seqNumFrames)
        return true;
    std::unique_ptr<FSEQFile::FrameData> data = merge.file->getFrame(frame);
    if (!readWhole(*merge.file, data.get(), mergeBuffer, frame))
        return false;
    uint64_t channels = mergeBuffer.size();
    // Past the source's own channels the merge buffer only holds zeros.
    uint64_t sourceEnd = std::min<uint64_t>(merge.file->getMaxChannel(), channels);
    for (const Range& range : merge.ranges) {
        uint64_t end = std::min<uint64_t>(uint64_t(range.first) + range.second, channels);
        uint64_t valuesEnd = std::min(end, sourceEnd);
        for (uint64_t c = range.first; c < valuesEnd; ++c) {
            uint8_t value = mergeBuffer[c];
            frameBuffer[c] = (value || merge.copyZero) ? value : frameBuffer[c];
        }
        if (merge.copyZero && valuesEnd < end)
            memset(frameBuffer.data() + std::max<uint64_t>(valuesEnd, range.first), 0,
                   end - std::max<uint64_t>(valuesEnd, range.first));
    }
    // Clearing what this source wrote keeps it from showing through the
    // ranges of the next source.
    for (const Range& range : data->ranges) {
        if (range.first < channels)
            memset(mergeBuffer.data() + range.first, 0,
                   std::min<uint64_t>(range.second, channels - range.first));
    }
    return true;
}

// Writes the whole output; false when any part of it failed.
bool convert(FSEQFile& input, FSEQFile& output, Options& options) {
    if (options.ranges.empty()) {
        options.ranges.emplace_back(0, ALL_CHANNELS);
    } else if (options.fseqMajVersion == 2 && options.sparse) {
        if (V2FSEQFile* v2 = dynamic_cast<V2FSEQFile*>(&output))
            v2->sparseRanges = options.ranges;
    }
    input.prepareRead(options.ranges, 0);
    output.initializeFromFSEQ(input);
    if (!output.writeHeader())
        return false;

    uint64_t channels = std::max(BUFFER_CHANNELS, input.getMaxChannel());
    std::vector<uint8_t> frameBuffer, mergeBuffer;
    try {
        frameBuffer.resize(channels);
        mergeBuffer.resize(channels);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "Unable to allocate frame buffers for %llu channels\n", (unsigned long long)channels);
        return false;
    }

    for (uint32_t frame = 0; frame < input.seqNumFrames; ++frame) {
        if (!readWhole(input, input.getFrame(frame).get(), frameBuffer, frame))
            return false;
        for (MergeFSEQ& merge : options.mergeFseqs) {
            if (merge.file && !mergeFrame(merge, frame, frameBuffer, mergeBuffer))
                return false;
        }
        if (!output.addFrame(frame, frameBuffer.data()))
            return false;
    }
    return output.finalize();
}

} // namespace

int main(int argc, char* argv[]) {
    Options options;
    int inputIndex = parseArguments(argc, argv, options);
    if (inputIndex != argc - 1) {
        usage(argv[0]);
        return 1;
    }
    if (options.verbose) {
        SetLogLevel("debug");
        SetLogFile("stdout");
    } else {
        SetLogFile("stderr");
    }

    std::unique_ptr<FSEQFile> input = FSEQFile::openFSEQFile(argv[inputIndex]);
    if (!input) {
        // With -v the reader's reason went to standard output.
        fprintf(stderr, "Failed to open FSEQ file %s\n", argv[inputIndex]);
        return 1;
    }
    if (options.json) {
        printJson(*input);
        return 0;
    }
    for (MergeFSEQ& merge : options.mergeFseqs) {
        merge.file = FSEQFile::openFSEQFile(merge.filename);
        if (merge.file && merge.ranges.empty())
            merge.ranges.emplace_back(0, BUFFER_CHANNELS);
    }
    if (options.outputFilename.empty()) {
        if (!options.verbose) {
            printf("No output file defined!\n");
            printf("Use -v to enable verbose output printing for file information.\n");
        }
        return 0;
    }

    // Refused before the output is created, so that an existing file of
    // that name is not lost to a conversion that cannot succeed.
    std::vector<const FSEQFile*> sources = { input.get() };
    for (const MergeFSEQ& merge : options.mergeFseqs)
        sources.push_back(merge.file.get());
    for (const FSEQFile* source : sources) {
        if (source && source->readFailed()) {
            fprintf(stderr, "Not converting: %s holds fewer frames than its header claims\n",
                    source->seqFilename.c_str());
            return 1;
        }
    }

    std::unique_ptr<FSEQFile> output =
        FSEQFile::createFSEQFile(options.outputFilename, options.fseqMajVersion,
                                 FSEQFile::CompressionType(options.compressionType), options.compressionLevel);
    if (!output) {
        printf("Failed to create FSEQ file (returned nullptr)!\n");
        return 1;
    }
    output->enableMinorVersionFeatures(uint8_t(options.fseqMinVersion));

    bool written = convert(*input, *output, options);
    bool inMemory = options.outputFilename == FSEQFile::MEMORY_FILE;
    if (written && inMemory)
        printf("size: %d\n", int(output->memoryBuffer().size()));
    output.reset();
    if (!written) {
        fprintf(stderr, "Failed to write FSEQ file %s\n", options.outputFilename.c_str());
        // A partial file must not pass for a finished one; only a regular
        // file is removed, never a device or whatever else the path names.
        struct stat status;
        if (!inMemory && stat(options.outputFilename.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            unlink(options.outputFilename.c_str());
        return 1;
    }
    return 0;
}
