// Tests of the text, encoding, hex dump and JSON helpers.

#include "common.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "log.h"
#include "support/TestFiles.h"

namespace {

using Pieces = std::vector<std::string>;

// ---- Texts ----------------------------------------------------------------

TEST(TrimWhiteSpaceTest, RemovesBothEnds) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        { "  a b \t\r\n", "a b" }, { "ab", "ab" }, { " \t\n ", "" }, { "", "" },
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        TrimWhiteSpace(text);
        EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
    }
}

TEST(TextTestsTest, PrefixSuffixAndPart) {
    EXPECT_TRUE(startsWith("abc", "ab"));
    EXPECT_TRUE(startsWith("abc", ""));
    EXPECT_FALSE(startsWith("ab", "abc"));
    EXPECT_FALSE(startsWith("abc", "b"));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_TRUE(endsWith("", ""));
    EXPECT_FALSE(endsWith("bc", "abc"));
    EXPECT_FALSE(endsWith("abc", "b"));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_TRUE(contains("", ""));
    EXPECT_FALSE(contains("abc", "ac"));
}

TEST(TextTestsTest, CaseAndTail) {
    std::string text = "Mixed Case 1!";
    toUpper(text);
    EXPECT_EQ(text, "MIXED CASE 1!");
    toLower(text);
    EXPECT_EQ(text, "mixed case 1!");
    EXPECT_EQ(toUpperCopy("a\xe9z"), "A\xe9Z");
    EXPECT_EQ(toLowerCopy("ABC"), "abc");
    EXPECT_EQ(tail("abc", 5), "abc");
    EXPECT_EQ(tail("abc", 3), "abc");
    EXPECT_EQ(tail("abc", 2), "bc");
    EXPECT_EQ(tail("abc", 0), "");
}

TEST(DecimalIntTest, ReadsLikeStrtolAndHoldsToInt) {
    struct {
        const char* text;
        int value;
    } cases[] = {
        { "42", 42 },         { "  -7", -7 },        { "12abc", 12 },       { "abc", 0 },
        { "", 0 },            { "+3", 3 },           { "2147483647", INT_MAX },
        // Beyond int the value stays at the edge instead of wrapping around.
        { "4294967299", INT_MAX }, { "-99999999999", INT_MIN },
    };
    for (const auto& test : cases)
        EXPECT_EQ(DecimalInt(test.text), test.value) << test.text;
}

TEST(splitTest, ReadsPiecesLikeLines) {
    const struct {
        const char* text;
        Pieces expected;
    } cases[] = {
        { "a,b,", { "a", "b" } },
        { "", {} },
        { ",a", { "", "a" } },
        { "a,,b", { "a", "", "b" } },
        { ",", { "" } },
        { "abc", { "abc" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, ','), c.expected) << '"' << c.text << '"';
    }
    Pieces appended = { "kept" };
    split("x;y", ';', appended);
    EXPECT_EQ(appended, (Pieces{ "kept", "x", "y" }));
}

TEST(splitWithQuotesTest, KeepsQuotedDelimiters) {
    const struct {
        const char* text;
        Pieces expected;
    } cases[] = {
        { "x,'a,b',c", { "x", "a,b", "c" } },
        { "\"a,b\",c", { "a,b", "c" } },
        { "", { "" } },
        { "a,", { "a", "" } },
        { "'',x", { "''", "x" } },
        // Either kind of quote closes the other, and only a piece wrapped in
        // the same kind loses them.
        { "'a\",b", { "'a\"", "b" } },
        { "'ab\"", { "'ab\"" } },
        { "x 'y z'", { "x 'y z'" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitWithQuotes(c.text, ','), c.expected) << c.text;
    }
    EXPECT_EQ(splitWithQuotes("cmd 'two words' x", ' '), (Pieces{ "cmd", "two words", "x" }));
}

TEST(ReplaceTest, ForwardAndRepeatedReplacement) {
    const struct {
        const char* text;
        const char* search;
        const char* replacement;
        const char* all;       // replaceAll
        const char* repeated;  // ReplaceString
    } cases[] = {
        { "a-b-c", "-", "+", "a+b+c", "a+b+c" },
        { "abbb", "ab", "a", "abb", "a" },
        { "aaa", "a", "aa", "aaaaaa", "aaaaaa" },
        { "%X%%X%", "%X%", "value", "valuevalue", "valuevalue" },
        { "none", "x", "y", "none", "none" },
        { "abc", "", "x", "abc", "abc" },
        { "", "a", "b", "", "" },
        // Would grow forever when searched again from the start.
        { "aab", "ab", "bbaa", "abbaa", "abbaa" },
    };
    for (const auto& c : cases) {
        std::string all = c.text;
        replaceAll(all, c.search, c.replacement);
        EXPECT_EQ(all, c.all) << c.text << " " << c.search << " -> " << c.replacement;
        std::string repeated = c.text;
        ReplaceString(repeated, c.search, c.replacement);
        EXPECT_EQ(repeated, c.repeated) << c.text << " " << c.search << " -> " << c.replacement;
    }
}

TEST(ReplaceTest, StartAndEnd) {
    std::string text = "prefix.body.suffix";
    EXPECT_FALSE(replaceStart(text, "body", "x"));
    EXPECT_FALSE(replaceEnd(text, "body", "x"));
    EXPECT_EQ(text, "prefix.body.suffix");
    EXPECT_TRUE(replaceStart(text, "prefix", "P"));
    EXPECT_TRUE(replaceEnd(text, "suffix", ""));
    EXPECT_EQ(text, "P.body.");
    EXPECT_FALSE(replaceEnd(text, "longer than the text", ""));
}

// ---- Encoding -------------------------------------------------------------

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(base64Test, StandardVectorsBothWays) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        { "", "" },         { "f", "Zg==" },         { "fo", "Zm8=" },         { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
    };
    for (const auto& c : cases) {
        std::string plain = c.plain;
        EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), c.encoded);
        EXPECT_EQ(Text(base64Decode(c.encoded)), plain) << c.encoded;
    }
}

TEST(base64Test, EveryByteValueRoundTrips) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<unsigned char>(255 - i));
    }
    std::string encoded = base64Encode(bytes.data(), bytes.size());
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64Decode(encoded), bytes);
}

TEST(base64Test, DecodingStopsAtTheFirstForeignCharacter) {
    const struct {
        const char* encoded;
        const char* plain;
    } cases[] = {
        { "Zm9v Zm9v", "foo" },
        { "Zm9v\nYmFy", "foo" },
        { "Zm8=Zm9v", "fo" },
        { "Zm9vY", "foo" },   // a single leftover character gives nothing
        { "Zm9vYm", "foob" },  // unpadded short groups still count
        { "*Zm9v", "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(base64Decode(c.encoded)), c.plain) << c.encoded;
    }
}

TEST(ReverseBitsInByteTest, MirrorsTheBitOrder) {
    EXPECT_EQ(ReverseBitsInByte(0x01), 0x80);
    EXPECT_EQ(ReverseBitsInByte(0x0F), 0xF0);
    EXPECT_EQ(ReverseBitsInByte(0xA3), 0xC5);
    for (int value = 0; value < 256; ++value) {
        uint8_t reversed = ReverseBitsInByte(uint8_t(value));
        for (int bit = 0; bit < 8; ++bit) {
            EXPECT_EQ((value >> bit) & 1, (reversed >> (7 - bit)) & 1) << value;
        }
    }
}

// ---- Hex dump -------------------------------------------------------------

using HexDumpTest = LoggedTest;

TEST_F(HexDumpTest, SeventeenBytesGiveAFullAndAPaddedLine) {
    std::string data = std::string("AB %\\~\x01\x7f", 8) + "01234567" + "z";
    HexDump("frame", data.data(), int(data.size()), LOG_GENERAL);
    EXPECT_EQ(LogMessages(), (Pieces{
                                 "frame: (17 bytes)",
                                 "000000: 41 42 20 25 5c 7e 01 7f 30 31 32 33 34 35 36 37    AB ..~..01234567",
                                 "000010: 7a " + std::string(15 * 3, ' ') + "   z",
                             }));
}

TEST_F(HexDumpTest, NoTitleAndNoData) {
    HexDump("", "abc", 3, LOG_GENERAL);
    HexDump("empty", nullptr, 0, LOG_GENERAL);
    EXPECT_EQ(LogMessages(), (Pieces{
                                 "000000: 61 62 63 " + std::string(13 * 3, ' ') + "   abc",
                                 "empty: (0 bytes)",
                             }));
}

TEST_F(HexDumpTest, QuietWhenTheLoggerIsBelowInfo) {
    LOG_CHANNELDATA.level = LOG_LEVEL_WARN;
    HexDump("frame", "abc", 3, LOG_CHANNELDATA);
    LOG_CHANNELDATA.level = LOG_LEVEL_INFO;
    EXPECT_EQ(LogText(), "");
}

// ---- JSON -----------------------------------------------------------------

using CommonJsonTest = LoggedTest;

TEST_F(CommonJsonTest, LoadFromStringDropsComments) {
    Json::Value root;
    ASSERT_TRUE(LoadJsonFromString("// heading\n{ \"a\": 1, /* inline */ \"b\": [true] }\n", root));
    EXPECT_EQ(root["a"].asInt(), 1);
    EXPECT_TRUE(root["b"][0].asBool());
    EXPECT_EQ(SaveJsonToString(root, ""), "{\"a\":1,\"b\":[true]}");
}

TEST_F(CommonJsonTest, MalformedTextGivesNullAndAnErrorLine) {
    Json::Value root = LoadJsonFromString("{\"a\": 1}");
    ASSERT_TRUE(root.isObject());
    EXPECT_FALSE(LoadJsonFromString("{\"a\": ", root));
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(LoadJsonFromString("[1,", root) == false && root.isNull());
    EXPECT_TRUE(LoadJsonFromString("").isNull());
    EXPECT_NE(LogText().find("Error parsing JSON string in LoadJsonFromString(): '{\"a\": '\n"), std::string::npos)
        << LogText();
}

TEST_F(CommonJsonTest, AHugeMalformedBodyIsLoggedAsAShortPrefix) {
    std::string body = "{\"a\": \"" + std::string(16 * 1024 * 1024, 'x');
    EXPECT_FALSE(LoadJsonFromString(body).isObject());
    EXPECT_LT(LogText().size(), 2000u);
    EXPECT_NE(LogText().find("'{\"a\": \"xxx"), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos) << LogText();
}

TEST(ShortForLogTest, CutsOnlyWhatIsLongerThanTheLimit) {
    EXPECT_EQ(ShortForLog("abc", 3), "abc");
    EXPECT_EQ(ShortForLog("abcd", 3), "abc... (4 bytes)");
    EXPECT_EQ(ShortForLog("", 0), "");
}

TEST_F(CommonJsonTest, DeepNestingFailsWithoutThrowing) {
    std::string deep(100000, '[');
    Json::Value root;
    EXPECT_FALSE(LoadJsonFromString(deep, root));
    EXPECT_TRUE(root.isNull());
}

TEST_F(CommonJsonTest, MissingFileLeavesTheValueAlone) {
    Json::Value root = "unchanged";
    std::string missing = Path("missing.json");
    EXPECT_FALSE(LoadJsonFromFile(missing, root));
    EXPECT_FALSE(LoadJsonFromFile(missing.c_str(), root));
    EXPECT_EQ(root.asString(), "unchanged");
    EXPECT_TRUE(LoadJsonFromFile(missing).isNull());
    EXPECT_NE(LogText().find("JSON File " + missing + " does not exist\n"), std::string::npos) << LogText();
}

TEST_F(CommonJsonTest, SaveToFileAndLoadBack) {
    Json::Value root;
    root["name"] = "show";
    root["list"].append(1);
    std::string path = Path("doc.json");
    ASSERT_TRUE(SaveJsonToFile(root, path, "\t"));
    std::string text = GetFileContents(path);
    EXPECT_NE(text.find("\n\t\"name\" : \"show\""), std::string::npos) << text;
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u);
    EXPECT_EQ(LoadJsonFromFile(path), root);

    root["name"] = "replaced";
    ASSERT_TRUE(SaveJsonToFile(root, path.c_str(), ""));
    EXPECT_EQ(GetFileContents(path), "{\"list\":[1],\"name\":\"replaced\"}");

    EXPECT_FALSE(SaveJsonToFile(root, Path("missing/doc.json"), "\t"));
}

TEST_F(CommonJsonTest, SaveToStringIndentation) {
    Json::Value root;
    root["a"] = 1;
    EXPECT_EQ(SaveJsonToString(root, "\t"), "{\n\t\"a\" : 1\n}");
    EXPECT_EQ(SaveJsonToString(root, "  "), "{\n  \"a\" : 1\n}");
    std::string out;
    EXPECT_TRUE(SaveJsonToString(root, out, ""));
    EXPECT_EQ(out, "{\"a\":1}");
}

TEST(MergeJsonValuesTest, MergesObjectsAndReplacesEverythingElse) {
    Json::Value target = LoadJsonFromString(R"({"a": {"x": 1, "y": 2}, "c": [1, 2], "d": {"k": 1}})");
    Json::Value source = LoadJsonFromString(R"({"a": {"y": 3}, "b": [1], "c": [3], "d": 5})");
    MergeJsonValues(target, source);
    EXPECT_EQ(target, LoadJsonFromString(R"({"a": {"x": 1, "y": 3}, "b": [1], "c": [3], "d": 5})"));
}

TEST(MergeJsonValuesTest, NonObjectsChangeNothing) {
    Json::Value target = LoadJsonFromString(R"({"a": 1})");
    Json::Value array = LoadJsonFromString("[1, 2]");
    MergeJsonValues(target, array);
    EXPECT_EQ(target, LoadJsonFromString(R"({"a": 1})"));
    MergeJsonValues(array, target);
    EXPECT_EQ(array, LoadJsonFromString("[1, 2]"));
}

}  // namespace

// ---- Configuration entries -------------------------------------------------

using ConfigEntryTest = LoggedTest;

TEST_F(ConfigEntryTest, ValuesOfTheRightTypeAreReadAndAbsentOnesFallBack) {
    Json::Value entry = LoadJsonFromString(R"({"n": 7, "text": " 12 ", "yes": true, "whole": 3.0, "neg": "-4",
                                              "name": "x", "num": 5, "list": [1, 2], "null": null})");
    ConfigEntry config(entry, "f.json", "entry 1", LOG_GENERAL);
    EXPECT_EQ(config.Int("n"), 7);
    EXPECT_EQ(config.Int("text"), 12);
    EXPECT_EQ(config.Int("yes"), 1);
    EXPECT_EQ(config.Int("whole"), 3);
    EXPECT_EQ(config.Int("neg", 0, -4, 4), -4);
    EXPECT_EQ(config.Int("absent", 9), 9);
    EXPECT_EQ(config.Int("null", 9), 9);
    EXPECT_EQ(config.Text("name"), "x");
    EXPECT_EQ(config.Text("num"), "5");
    EXPECT_EQ(config.Text("absent", "d"), "d");
    EXPECT_EQ(config.Array("list").size(), 2u);
    EXPECT_TRUE(config.Array("absent").isArray());
    EXPECT_TRUE(config.has("n"));
    EXPECT_FALSE(config.has("null"));
    EXPECT_TRUE(config.valid());
    EXPECT_EQ(LogText(), "");
}

TEST_F(ConfigEntryTest, AWrongTypeOrRangeRefusesTheEntryWithOneLineNamingFileAndKey) {
    const struct {
        const char* entry;
        std::function<void(ConfigEntry&)> read;
        const char* line;
    } cases[] = {
        { R"({"k": {}})", [](ConfigEntry& c) { c.Text("k"); }, "\"k\" is {}, not a text" },
        { R"({"k": [1]})", [](ConfigEntry& c) { c.Text("k"); }, "\"k\" is [1], not a text" },
        { R"({"k": {}})", [](ConfigEntry& c) { c.Int("k"); }, "\"k\" is {}, not a whole number" },
        { R"({"k": "12abc"})", [](ConfigEntry& c) { c.Int("k"); }, "\"k\" is \"12abc\", not a whole number" },
        { R"({"k": 1.5})", [](ConfigEntry& c) { c.Int("k"); }, "\"k\" is 1.5, not a whole number" },
        { R"({"k": 2147483648})", [](ConfigEntry& c) { c.Int("k"); },
          "\"k\" is 2147483648, outside -2147483648 to 2147483647" },
        { R"({"k": "99999999999999999999"})", [](ConfigEntry& c) { c.Int("k"); },
          "\"k\" is \"99999999999999999999\", not a whole number" },
        { R"({"k": 18446744073709551615})", [](ConfigEntry& c) { c.Int("k", 0, 1, 10); },
          "\"k\" is 18446744073709551615, outside 1 to 10" },
        { R"({"k": 0})", [](ConfigEntry& c) { c.Int("k", 5, 1, 10); }, "\"k\" is 0, outside 1 to 10" },
        { R"({"k": "x"})", [](ConfigEntry& c) { c.Array("k"); }, "\"k\" is \"x\", not an array" },
        { R"([1])", [](ConfigEntry& c) { c.Text("k"); }, "entry 1 is [1], not a JSON object" },
    };
    for (const auto& c : cases) {
        size_t before = LogMessages().size();
        Json::Value entry = LoadJsonFromString(c.entry);
        ConfigEntry config(entry, "f.json", "entry 1", LOG_GENERAL);
        c.read(config);
        // Reading it again adds no line: the entry is logged once.
        c.read(config);
        EXPECT_FALSE(config.valid()) << c.entry;
        std::vector<std::string> lines = LogMessages();
        ASSERT_EQ(lines.size(), before + 1) << c.entry << "\n" << LogText();
        EXPECT_EQ(lines.back().rfind("f.json: ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    }
}
