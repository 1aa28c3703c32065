// Tests of the locale cache: which file is read for the "Locale" setting, the
// fall-backs to the global file, re-reading after empty or failed loads, and
// the locale files the installation ships.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "NRPLocale.h"
#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"

namespace {

// Locale files come from the scratch directory's "locale" folder.
class LocaleTest : public LoggedTest {
protected:
    // An ASSERT that fails in the base SetUp returns from that function alone, so the check below
    // is what keeps this one from going on without a usable scratch directory.
    void SetUp() override {
        LoggedTest::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directory(Path("locale"));
        // The directory is a static shared by the whole process, so it has to be read before the
        // scratch path replaces it.
        savedDirectory = LocaleHolder::localeDirectory;
        savedSetting = getSetting("Locale", "");
        LocaleHolder::localeDirectory = Path("locale/");
        // A cached document outlives a change of directory or setting. Without this call a test
        // could be handed what an earlier one loaded.
        LocaleHolder::ClearCache();
    }
    void TearDown() override {
        // The directory goes back before the cache is cleared, so the next load after this test
        // starts from the original place.
        LocaleHolder::localeDirectory = savedDirectory;
        LocaleHolder::ClearCache();
        SetSetting("Locale", savedSetting);
        LoggedTest::TearDown();
    }

    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // a following GetLocale(). An existing file is replaced, but a missing folder is not created.
    void Write(const std::string& relativePath, const std::string& contents) {
        std::ofstream(Path(relativePath)) << contents;
    }
    // The document names its own file, which lets a test tell from the loaded value which file was
    // read: "US" writes locale/US.json holding the name "US".
    void WriteLocale(const std::string& name) {
        Write("locale/" + name + ".json", "{ \"name\": \"" + name + "\" }");
    }

    std::string savedDirectory;
    std::string savedSetting;
};

TEST_F(LocaleTest, ChoosesTheNamedLocaleOrFallsBackToGlobal) {
    WriteLocale("Global");
    WriteLocale("US");
    WriteLocale("en_GB-x");
    // Outside the locale folder: a name that climbs out must not reach it.
    Write("Escaped.json", "{ \"name\": \"Escaped\" }");

    // "Mars" has no file, whereas "../Escaped" leads from the locale folder to a file that exists,
    // so getting "Global" there shows that the name itself was turned down.
    const struct {
        const char* setting;
        const char* expected;
    } cases[] = {
        { "", "Global" },        { "US", "US" },          { "en_GB-x", "en_GB-x" },
        { "Mars", "Global" },    { "../Escaped", "Global" }, { "US/../US", "Global" },
        { "US.json", "Global" }, { " US", "Global" },
    };
    for (const auto& c : cases) {
        SetSetting("Locale", c.setting);
        LocaleHolder::ClearCache();
        Json::Value locale = LocaleHolder::GetLocale();
        EXPECT_EQ(locale["name"].asString(), c.expected) << "Locale setting '" << c.setting << "'";
    }
}

TEST_F(LocaleTest, RejectedNameIsLoggedWithItsValue) {
    WriteLocale("Global");
    SetSetting("Locale", "../Escaped");
    Json::Value locale = LocaleHolder::GetLocale();

    EXPECT_EQ(locale["name"].asString(), "Global");
    std::string contents = LogText();
    EXPECT_NE(contents.find("[General]"), std::string::npos) << contents;
    EXPECT_NE(contents.find("'../Escaped'"), std::string::npos) << contents;
}

TEST_F(LocaleTest, LoadedDocumentIsCachedAndHandedOutAsCopies) {
    WriteLocale("Global");
    SetSetting("Locale", "");
    Json::Value first = LocaleHolder::GetLocale();
    ASSERT_EQ(first["name"].asString(), "Global");
    first["name"] = "changed by the caller";

    // Neither the file nor the setting matters once a document is cached.
    Write("locale/Global.json", "{ \"name\": \"rewritten\" }");
    WriteLocale("US");
    SetSetting("Locale", "US");
    // One comparison rules out three wrong answers: "changed by the caller", "rewritten" and "US".
    EXPECT_EQ(LocaleHolder::GetLocale()["name"].asString(), "Global");
}

TEST_F(LocaleTest, EmptyDocumentIsReadAgainOnEveryCall) {
    SetSetting("Locale", "");
    Write("locale/Global.json", "{}");
    Json::Value locale = LocaleHolder::GetLocale();
    EXPECT_TRUE(locale.isObject());
    EXPECT_EQ(locale.size(), 0u);

    // ClearCache() is not called between the two loads, so the new contents can show up only if
    // the empty object was not kept.
    WriteLocale("Global");
    EXPECT_EQ(LocaleHolder::GetLocale()["name"].asString(), "Global");
}

TEST_F(LocaleTest, NoReadableFileGivesNullUntilOneAppears) {
    SetSetting("Locale", "US");
    EXPECT_TRUE(LocaleHolder::GetLocale().isNull());
    EXPECT_TRUE(LocaleHolder::GetLocale().isNull());

    // Text that does not parse counts like a missing file: the result is null and nothing is
    // cached, so the valid file written next is picked up.
    Write("locale/Global.json", "{ not json");
    EXPECT_TRUE(LocaleHolder::GetLocale().isNull());

    WriteLocale("Global");
    EXPECT_EQ(LocaleHolder::GetLocale()["name"].asString(), "Global");
}

// The locale files shipped in etc/locale of the source tree.
TEST_F(LocaleTest, ShippedLocaleFilesHoldTheirHolidays) {
    // The build tree is an installation root, holding the shipped files.
    LocaleHolder::localeDirectory = getNRPDDir("/etc/locale/");

    using Dates = std::map<std::string, std::pair<int, int>>;  // short name -> month, day
    const Dates global = {
        { "NewYearsDay", { 1, 1 } },    { "ValentinesDay", { 2, 14 } }, { "StPatricksDay", { 3, 17 } },
        { "Halloween", { 10, 31 } },    { "ChristmasEve", { 12, 24 } }, { "Christmas", { 12, 25 } },
        { "NewYearsEve", { 12, 31 } },
    };
    Dates us = global;
    us["IndependenceDay"] = { 7, 4 };
    // Holidays whose date is calculated each year; the schedule-entry tests check their dates.
    using Names = std::set<std::string>;
    const Names globalCalculated = { "GoodFriday", "Easter", "EasterMonday" };
    Names usCalculated = globalCalculated;
    usCalculated.insert({ "MLKDay", "PresidentsDay", "MothersDay", "MemorialDay", "FathersDay", "LaborDay",
                          "Thanksgiving", "BlackFriday" });

    for (const auto& [name, expected, expectedCalculated] :
         { std::tuple{ "Global", global, globalCalculated }, std::tuple{ "US", us, usCalculated } }) {
        SetSetting("Locale", name);
        LocaleHolder::ClearCache();
        Json::Value locale = LocaleHolder::GetLocale();
        // A missing US file would fall back to the global one, so the name is checked before the
        // holidays are compared.
        ASSERT_EQ(locale["name"].asString(), name);
        ASSERT_TRUE(locale["holidays"].isArray());

        Dates found;
        Names calculated;
        for (const auto& holiday : locale["holidays"]) {
            EXPECT_TRUE(holiday["name"].isString());
            // Calculated holidays are compared by short name alone and skip the date checks below.
            if (holiday.isMember("calc")) {
                EXPECT_TRUE(holiday["calc"].isObject());
                calculated.insert(holiday["shortName"].asString());
                continue;
            }
            // asInt() of an absent member is 0, so a fixed date may leave the year out or hold 0.
            EXPECT_EQ(holiday["year"].asInt(), 0);
            found[holiday["shortName"].asString()] = { holiday["month"].asInt(), holiday["day"].asInt() };
        }
        // The map and the set swallow repeated short names, so the array's length is compared too:
        // 7 + 3 = 10 entries for Global and 8 + 11 = 19 for US.
        EXPECT_EQ(locale["holidays"].size(), expected.size() + expectedCalculated.size()) << name;
        EXPECT_EQ(found, expected) << name;
        EXPECT_EQ(calculated, expectedCalculated) << name;
    }
}

}  // namespace
