// Text handling, base64, bit reversal, hex dumps into the log, and the one
// place where JSON documents are parsed, written and merged.

#include "common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <json/json.h>

#include "log.h"

// ---- Texts ----------------------------------------------------------------

namespace {
// Edits strings in place or returns changed copies, converts bytes to and from base64 and hex, and
// moves JSON between text, files and Json::Value. The JSON loaders all end in ParseJsonQuietly,
// which leaves a null value after a failed parse, and the layers above it add the log messages.
// ConfigEntry then reads one parsed object: its getters look a key up through member(), give the
// fallback for an absent or unusable value, and report the latter to Refuse, which marks the whole
// entry invalid. Numbers pass through JsonWholeNumber before their range is checked. ShortForLog
// keeps JSON text in log messages short.
bool IsSpace(char c) {
    return isspace(static_cast<unsigned char>(c));
}
}

// Narrows a window from both ends and keeps what lies inside. For blank text the first loop runs
// to the end, the second stops at once, and the result is empty.
void TrimWhiteSpace(std::string& text) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) {
        ++first;
    }
    size_t last = text.size();
    while (last > first && IsSpace(text[last - 1])) {
        --last;
    }
    text = text.substr(first, last - first);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test has to come first: with a suffix longer than the text the subtraction would
    // wrap around and compare() would throw. An empty suffix matches every text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void toUpper(std::string& text) {
    for (char& c : text) {
        // toupper() is only defined for unsigned char values and EOF, so a negative char from a
        // non-ASCII byte has to be cast first.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
}

void toLower(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
}

std::string toUpperCopy(const std::string& text) {
    std::string copy = text;
    toUpper(copy);
    return copy;
}

std::string toLowerCopy(const std::string& text) {
    std::string copy = text;
    toLower(copy);
    return copy;
}

std::string tail(const std::string& text, unsigned int count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

// The limit counts bytes of the original text; the note about the full size comes on top. With a
// limit of 4, "abcdef" becomes "abcd... (6 bytes)".
std::string ShortForLog(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Reads leading digits and ignores what follows, so "12px" gives 12 and text without a number
// gives 0. Values beyond int stop at its limits instead of wrapping, which matters where long is
// wider than int.
int DecimalInt(const std::string& text) {
    long value = strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Appends to pieces without clearing it, so a caller can collect several texts in one list.
// "a,,b," adds "a", "" and "b"; empty text adds nothing.
void split(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
    // Like reading lines: a trailing delimiter does not start another piece.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    split(text, delimiter, pieces);
    return pieces;
}

// Delimiters between quotes do not split, and a piece wholly wrapped in one kind of quote loses
// that pair. Unlike split(), a trailing delimiter does start another piece: a,"b,c", gives a, then
// b,c, then an empty piece. Empty text gives one empty piece.
std::vector<std::string> splitWithQuotes(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    auto addPiece = [&pieces](std::string piece) {
        char first = piece.empty() ? 0 : piece.front();
        // Only pieces longer than two characters are unwrapped, so a bare pair of quotes stays as
        // it is.
        if (piece.size() > 2 && (first == '"' || first == '\'') && piece.back() == first) {
            piece = piece.substr(1, piece.size() - 2);
        }
        pieces.push_back(std::move(piece));
    };
    bool inQuotes = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            inQuotes = !inQuotes;
        } else if (text[i] == delimiter && !inQuotes) {
            addPiece(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // After a trailing delimiter start equals the text size, which substr() still accepts and
    // answers with an empty string.
    addPiece(text.substr(start));
    return pieces;
}

void replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search text is found at every position, so the loop below would never run out of
    // matches.
    if (search.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Continuing behind the inserted text keeps a replacement that contains the search text
        // from being matched again, so "a" to "aa" ends.
        pos += replacement.size();
    }
}

// Unlike replaceAll(), also removes matches that a shortening replacement creates. Replacing "ab"
// with nothing in "aabb" first leaves "ab"; the search steps back from 1 to 0, finds that one too
// and leaves an empty text, where replaceAll() would stop at "ab".
void ReplaceString(std::string& text, std::string search, std::string replacement) {
    // Searching again after each replacement only surely ends when every
    // replacement shortens the text. A replacement that contains the search
    // text, or merely one that is not shorter ("ab" -> "bbaa" in "aab"), can
    // grow the text forever, so those get the single forward pass.
    if (search.empty()) {
        return;
    }
    if (replacement.size() >= search.size()) {
        replaceAll(text, search, replacement);
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Text before the replaced occurrence held no match, so a new one can
        // only start where it overlaps the replacement.
        pos = pos >= search.size() - 1 ? pos - (search.size() - 1) : 0;
    }
}

bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement) {
    if (!startsWith(text, prefix)) {
        return false;
    }
    text.replace(0, prefix.size(), replacement);
    return true;
}

bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement) {
    if (!endsWith(text, suffix)) {
        return false;
    }
    // The subtraction cannot wrap, because endsWith() has already shown that the text is at least
    // as long as the suffix.
    text.replace(text.size() - suffix.size(), suffix.size(), replacement);
    return true;
}

// ---- Encoding -------------------------------------------------------------

namespace {
// The position of each character is its 6-bit value, so this order and the ranges in Base64Value()
// must change together.
constexpr char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The bit-reversed value of every 4-bit number.
constexpr uint8_t bitLookup[16] = { 0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                    0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF };

// The 6-bit value of a base64 character, or -1 for anything else.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}
}

// Packs three bytes into 24 bits and writes them as four characters, with "=" where input bytes
// are missing. The single byte 0x4D becomes the group 0x4D0000, whose top two 6-bit values are 19
// and 16, giving "TQ==".
std::string base64Encode(const unsigned char* data, unsigned int length) {
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    for (unsigned int i = 0; i < length; i += 3) {
        unsigned int left = length - i;
        uint32_t group = uint32_t(data[i]) << 16;
        if (left > 1) {
            group |= uint32_t(data[i + 1]) << 8;
        }
        if (left > 2) {
            group |= data[i + 2];
        }
        text += BASE64_CHARS[(group >> 18) & 0x3F];
        text += BASE64_CHARS[(group >> 12) & 0x3F];
        text += left > 1 ? BASE64_CHARS[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? BASE64_CHARS[group & 0x3F] : '=';
    }
    return text;
}

// Stops at the first character outside the alphabet, be it padding, a line break or garbage, and
// returns the bytes read so far without reporting an error. "TQ==" collects 19 and 16, so group is
// 1232, and shifting out the 4 filler bits gives 0x4D. A single leftover character holds too few
// bits for a byte and is dropped.
std::vector<unsigned char> base64Decode(const std::string& text) {
    std::vector<unsigned char> bytes;
    // Three bytes for each full group of four characters, plus at most two from a short last
    // group.
    bytes.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        int value = Base64Value(c);
        if (value < 0) {
            break;
        }
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            bytes.push_back((group >> 16) & 0xFF);
            bytes.push_back((group >> 8) & 0xFF);
            bytes.push_back(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A short last group: two characters carry one byte, three carry two.
    if (count == 2) {
        bytes.push_back((group >> 4) & 0xFF);
    } else if (count == 3) {
        bytes.push_back((group >> 10) & 0xFF);
        bytes.push_back((group >> 2) & 0xFF);
    }
    return bytes;
}

// Reverses each half through the table and swaps the halves. For 0x12 the low half 2 becomes 4 and
// moves up, the high half 1 becomes 8 and moves down, giving 0x48.
uint8_t ReverseBitsInByte(uint8_t value) {
    return uint8_t(bitLookup[value & 0x0F] << 4 | bitLookup[value >> 4]);
}

void HexDump(const char* title, const void* data, int length, NRPLoggerInstance& logger) {
    // Leaves before any formatting, so a dump costs little when its level is not logged.
    if (!WillLog(LOG_LEVEL_INFO, logger)) {
        return;
    }
    if (title && *title) {
        LogInfo(logger, "%s: (%d bytes)\n", title, length);
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (int offset = 0; offset < length; offset += 16) {
        // "oooooo: " + 16 x "hh " + 3 blanks + 16 columns + "\n" + NUL.
        char line[8 + 16 * 3 + 3 + 16 + 2];
        int used = snprintf(line, sizeof(line), "%06x: ", offset);
        int count = length - offset < 16 ? length - offset : 16;
        for (int i = 0; i < 16; ++i) {
            if (i < count) {
                used += snprintf(line + used, sizeof(line) - used, "%02x ", bytes[offset + i]);
            } else {
                // Blanks stand in for the missing bytes of a short last line, so its text column
                // lines up with the lines above.
                used += snprintf(line + used, sizeof(line) - used, "   ");
            }
        }
        used += snprintf(line + used, sizeof(line) - used, "   ");
        for (int i = 0; i < count; ++i) {
            unsigned char c = bytes[offset + i];
            // '%' and '\\' show as dots too, so a dump pasted into a format
            // string or a C literal cannot change its meaning.
            bool shown = (isgraph(c) || c == ' ') && c != '%' && c != '\\';
            // These characters are stored directly, so used has to keep pointing just behind the
            // last one written; the newline and terminator below rely on it.
            line[used++] = shown ? char(c) : '.';
        }
        line[used++] = '\n';
        line[used] = '\0';
        // The line goes through "%s" rather than serving as the format itself, so its content is
        // never read as conversions.
        LogInfo(logger, "%s", line);
    }
}

// ---- JSON -----------------------------------------------------------------

bool ParseJsonQuietly(const std::string& text, Json::Value& root, std::string* errors) {
    Json::CharReaderBuilder builder;
    // Comments in the input are not stored with the values, so they do not come back when the
    // document is written again.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string complaint;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &complaint);
    } catch (const std::exception& e) {
        // The reader throws when nesting exceeds its stack limit.
        complaint = e.what();
    }
    // A failed parse can leave root partly filled. Resetting it means callers see either the whole
    // document or null.
    if (!parsed)
        root = Json::Value();
    if (errors)
        *errors = std::move(complaint);
    return parsed;
}

// On failure root is null, and both the text and the parser's complaint are logged in shortened
// form.
bool LoadJsonFromString(const std::string& text, Json::Value& root) {
    std::string errors;
    if (!ParseJsonQuietly(text, root, &errors)) {
        LogErr(LOG_GENERAL, "Error parsing JSON string in LoadJsonFromString(): '%s'\n", ShortForLog(text).c_str());
        TrimWhiteSpace(errors);
        LogErr(LOG_GENERAL, "JSON parse errors: %s\n", ShortForLog(errors).c_str());
        return false;
    }
    LogDebug(LOG_GENERAL, "LoadJsonFromString() loaded: '%s'\n", ShortForLog(text).c_str());
    return true;
}

// A failed parse returns null, which a caller cannot tell from a document that is itself null; the
// bool form makes that difference.
Json::Value LoadJsonFromString(const std::string& text) {
    Json::Value root;
    LoadJsonFromString(text, root);
    return root;
}

bool LoadJsonFromFile(const std::string& path, Json::Value& root) {
    // A missing file leaves root as the caller passed it, while a file that fails to parse sets it
    // to null.
    if (!FileExists(path)) {
        LogErr(LOG_GENERAL, "JSON File %s does not exist\n", path.c_str());
        return false;
    }
    return LoadJsonFromString(GetFileContents(path), root);
}

// The path must not be null, since a std::string cannot be built from a null pointer.
bool LoadJsonFromFile(const char* path, Json::Value& root) {
    return LoadJsonFromFile(std::string(path), root);
}

Json::Value LoadJsonFromFile(const std::string& path) {
    Json::Value root;
    LoadJsonFromFile(path, root);
    return root;
}

// An empty indentation writes the document on a single line, which Shown() uses for log messages.
std::string SaveJsonToString(const Json::Value& root, const std::string& indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, root);
}

bool SaveJsonToString(const Json::Value& root, std::string& out, const std::string& indentation) {
    out = SaveJsonToString(root, indentation);
    return !out.empty();
}

bool SaveJsonToFile(const Json::Value& root, const std::string& path, const std::string& indentation) {
    std::string text = SaveJsonToString(root, indentation);
    // Returns before PutFileContents(), so an empty result is never passed on to be written.
    if (text.empty()) {
        LogErr(LOG_GENERAL, "Error converting Json::Value to std::string()\n");
        return false;
    }
    return PutFileContents(path, text);
}

bool SaveJsonToFile(const Json::Value& root, const char* path, const char* indentation) {
    return SaveJsonToFile(root, std::string(path), std::string(indentation));
}

// Objects are merged member by member; anything else from source, including arrays and null,
// replaces the target's value whole. Merging {"a":{"y":3},"b":[4]} into {"a":{"x":1},"b":2} gives
// {"a":{"x":1,"y":3},"b":[4]}. Nothing happens unless both sides are objects, so a null target
// stays null.
void MergeJsonValues(Json::Value& target, const Json::Value& source) {
    if (!target.isObject() || !source.isObject()) {
        return;
    }
    for (const std::string& name : source.getMemberNames()) {
        const Json::Value& from = source[name];
        // Indexing creates a missing member as null, which is not an object, so a new name falls
        // to the plain copy below.
        Json::Value& into = target[name];
        if (into.isObject() && from.isObject()) {
            MergeJsonValues(into, from);
        } else {
            into = from;
        }
    }
}

// Accepts booleans, whole numbers, doubles without a fraction and decimal text. Values too large
// for long long are pinned to its limits rather than refused, so the caller's range check turns
// them down. After a false return number may have been overwritten and must not be used.
bool JsonWholeNumber(const Json::Value& value, long long& number) {
    if (value.isBool()) {
        number = value.asBool() ? 1 : 0;
        return true;
    }
    if (value.isInt64()) {
        number = value.asInt64();
        return true;
    }
    if (value.isUInt64()) {
        // Above every int64, and so above every range a caller can give.
        number = LLONG_MAX;
        return true;
    }
    if (value.isDouble()) {
        double d = value.asDouble();
        if (!std::isfinite(d) || d != std::trunc(d)) {
            return false;
        }
        // Casting a double outside the long long range is undefined, so the cast is limited to
        // magnitudes just below 2^63, about 9.22e18. 1e30 gives LLONG_MAX and -1e30 gives
        // LLONG_MIN.
        number = std::fabs(d) < 9.2e18 ? static_cast<long long>(d) : (d < 0 ? LLONG_MIN : LLONG_MAX);
        return true;
    }
    if (value.isString()) {
        std::string text = value.asString();
        TrimWhiteSpace(text);
        char* end = nullptr;
        // strtoll() sets errno on overflow but does not clear it on success, so an older error
        // would otherwise look like one of this call.
        errno = 0;
        number = strtoll(text.c_str(), &end, 10);
        // The whole text must be used up: " 12 " passes after trimming, "12px" does not. The empty
        // check is needed because for empty text end already points at the terminator.
        return !text.empty() && *end == '\0' && errno == 0;
    }
    return false;
}

namespace {
const Json::Value& NullValue() {
    // Static, so that member() can return a reference that stays valid after the call.
    static const Json::Value none;
    return none;
}

const Json::Value& EmptyArray() {
    static const Json::Value none(Json::arrayValue);
    return none;
}

// A value as a log line shows it: compact JSON, cut short.
std::string Shown(const Json::Value& value) {
    return ShortForLog(SaveJsonToString(value, ""));
}
} // namespace

ConfigEntry::ConfigEntry(const Json::Value& entry, std::string file, std::string entryName,
                         NRPLoggerInstance& logger)
    : m_entry(entry), m_file(std::move(file)), m_entryName(std::move(entryName)), m_logger(logger) {
    // The entry is reported once here. Later lookups on it find null in member(), so the getters
    // return their fallbacks without further messages.
    if (!m_entry.isObject()) {
        LogErr(m_logger, "%s: %s is %s, not a JSON object; skipping it\n", m_file.c_str(), m_entryName.c_str(),
               Shown(m_entry).c_str());
        m_valid = false;
    }
}

const Json::Value& ConfigEntry::member(const char* key) const {
    // Json::Value::find() accepts only objects and null, so other types have to be caught before
    // it.
    if (!m_entry.isObject()) {
        return NullValue();
    }
    const Json::Value* found = m_entry.find(key, key + strlen(key));
    return found ? *found : NullValue();
}

bool ConfigEntry::has(const char* key) const {
    // A member written as null counts as absent, just as it does in the getters.
    return !member(key).isNull();
}

void ConfigEntry::Refuse(const char* key, const std::string& why) {
    // Only the first problem of an entry is logged. Reading may go on afterwards, and no later
    // good value makes the entry valid again.
    if (m_valid) {
        LogErr(m_logger, "%s: %s \"%s\" %s; skipping it\n", m_file.c_str(), m_entryName.c_str(), key, why.c_str());
    }
    m_valid = false;
}

// An absent key gives the fallback and leaves the entry valid; a wrong type or range gives it too
// but refuses the entry. With limits 0 to 255, "7" and 7.0 both give 7, while 300 is refused. The
// fallback itself is not checked against the limits.
int ConfigEntry::Int(const char* key, int fallback, int min, int max) {
    const Json::Value& value = member(key);
    if (value.isNull()) {
        return fallback;
    }
    long long number = 0;
    if (!JsonWholeNumber(value, number)) {
        Refuse(key, "is " + Shown(value) + ", not a whole number");
        return fallback;
    }
    if (number < min || number > max) {
        Refuse(key, "is " + Shown(value) + ", outside " + std::to_string(min) + " to " + std::to_string(max));
        return fallback;
    }
    // min and max are ints, so a number that passed the check above fits.
    return static_cast<int>(number);
}

std::string ConfigEntry::Text(const char* key, const std::string& fallback) {
    const Json::Value& value = member(key);
    if (value.isNull()) {
        return fallback;
    }
    // asString() throws for arrays and objects, so they are refused first. Numbers and booleans
    // pass and become text, such as 5 to "5".
    if (value.isArray() || value.isObject()) {
        Refuse(key, "is " + Shown(value) + ", not a text");
        return fallback;
    }
    return value.asString();
}

// Callers can loop over the result without checking it, since an absent or refused value gives the
// shared empty array.
const Json::Value& ConfigEntry::Array(const char* key) {
    const Json::Value& value = member(key);
    if (value.isNull()) {
        return EmptyArray();
    }
    if (!value.isArray()) {
        Refuse(key, "is " + Shown(value) + ", not an array");
        return EmptyArray();
    }
    return value;
}
