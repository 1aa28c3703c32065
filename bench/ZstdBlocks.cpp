/*
 * Loads the compressed blocks of a sequence into memory and times libzstd unpacking them. Loading
 * is a step of its own, so file reads stay out of the measured time. The raw size worked out from
 * the block index while loading is what the decoder later sizes its buffer by and checks each
 * result against.
 */
#include "ZstdBlocks.h"

#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "fseq/FSEQFile.h"

std::vector<ZstdBlock> loadZstdBlocks(const std::string& path, uint32_t lastFrame) {
    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
    // Null both when the file did not open and when it is another kind of sequence.
    auto* v2 = dynamic_cast<V2FSEQFile*>(file.get());
    std::vector<ZstdBlock> blocks;
    FILE* in = fopen(path.c_str(), "rb");
    if (!v2 || !in) {
        fprintf(stderr, "cannot read the blocks of %s\n", path.c_str());
        if (in)
            fclose(in);
        return blocks;
    }
    const auto& offsets = v2->frameOffsets;
    // Each entry pairs a block's first frame with its file offset; the last one only marks where
    // the data ends. With blocks starting at frames 0, 10 and 25, a `lastFrame` of 12 loads the
    // first two.
    for (size_t i = 0; i + 1 < offsets.size() && offsets[i].first <= lastFrame; ++i) {
        uint64_t offset = offsets[i].second;
        ZstdBlock block;
        block.compressed.resize(offsets[i + 1].second - offset);
        fseeko(in, off_t(offset), SEEK_SET);
        if (fread(block.compressed.data(), 1, block.compressed.size(), in) != block.compressed.size())
            fprintf(stderr, "short read of block %zu\n", i);
        // The final block ends at the sequence's frame count, not at the closing entry's frame
        // number.
        uint32_t end = i + 2 < offsets.size() ? offsets[i + 1].first : v2->seqNumFrames;
        block.frames = end - offsets[i].first;
        block.rawSize = uint64_t(block.frames) * v2->seqChannelCount;
        blocks.push_back(std::move(block));
    }
    fclose(in);
    return blocks;
}

ZstdBlockDecoder::ZstdBlockDecoder() : context(ZSTD_createDCtx()) {}

ZstdBlockDecoder::~ZstdBlockDecoder() {
    ZSTD_freeDCtx(context);
}

double ZstdBlockDecoder::decompress(const std::vector<ZstdBlock>& blocks, uint64_t& checksum) {
    auto start = std::chrono::steady_clock::now();
    for (const ZstdBlock& block : blocks) {
        // Only ever grows, so the largest block sets the size.
        if (output.size() < block.rawSize)
            output.resize(block.rawSize);
        size_t size = ZSTD_decompressDCtx(context, output.data(), block.rawSize, block.compressed.data(),
                                          block.compressed.size());
        if (ZSTD_isError(size) || size != block.rawSize) {
            fprintf(stderr, "block did not decompress: %s\n", ZSTD_getErrorName(size));
            continue;
        }
        checksum += output[size / 2];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
