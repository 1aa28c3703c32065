// Tests of expression templates: markers and literal text, whole-expression
// templates, value formatting, variable texts and numbers, binding order and
// templates compiled one after another.

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExpressionProcessor.h"

namespace {

using Variable = ExpressionProcessor::ExpressionVariable;

// What one freshly compiled template gives with n = "7" and Big = "big" bound.
std::string fill(const std::string& text, const std::string& nText = "7") {
    Variable n("n");
    Variable big("Big");
    n.setValue(nText);
    big.setValue("big");
    ExpressionProcessor processor;
    processor.bindVariable(&n);
    processor.bindVariable(&big);
    processor.compile(text);
    return processor.evaluate("");
}

TEST(ExpressionProcessorTest, TemplatesFillInMarkers) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "Count: %%n%% items", "Count: 7 items" },
        { "==n*2==", "14" },
        { "==n/2==", "3.5" },
        { "=n+1", "8" },                      // a whole expression
        { "a ==n+1== b", "a 8 b" },
        { "x==n==y%%n%%z", "x7y7z" },
        { "==n==%%n%%", "77" },
        { "%%Big%%", "big" },
        { "==Big==", "" },                    // not a name the evaluator reads
        { "[%%x%%]", "[]" },                  // unbound
        { "%%%%", "" },                       // an empty name is never bound
        { "====", "" },                       // nor is an empty expression valid
        { "50%% off", "50%% off" },           // unclosed markers stay literal
        { "==n+1", "==n+1" },
        { "a=b==c", "a=b==c" },
        { "%%%", "%%%" },                     // the closing pair cannot overlap the opening one
        { "%%n%%%", "7%" },
        { "=", "=" },
        { "==", "==" },
        { "", "" },
        { "plain text", "plain text" },
        { "=n+", "" },                        // a malformed whole expression
        { "=%%n%%", "" },                     // a whole expression, not a marker
        { "==1/0==", "inf" },
        { "==-1/0==", "-inf" },
        { "==foo(1)==", "" },
        { "%%n%% and %%n", "7 and %%n" },
        { "==n%%n==", "" },                   // "%%" inside an expression is no marker
        { "%%n==%%==n==", "7" },              // "n==" is no bound name
        { "==(n,n+1)==%", "8%" },
        { std::string("==1\0+5==", 8), "" }, // a zero byte is never silently cut off
        { std::string("a\0b%%n%%", 8), std::string("a\0b7", 4) },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill(c.text), c.expected) << "template: " << c.text;
    }
}

TEST(ExpressionProcessorTest, ValuesAreFormattedWithoutTrailingZeros) {
    struct Case {
        std::string expression;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "12.5", "12.5" },
        { "3", "3" },
        { "100", "100" },           // zeros before the point stay
        { "0.1234567", "0.123457" },
        { "0.0000004", "0" },
        { "-0.0000001", "-0" },
        { "0", "0" },
        { "-2.50", "-2.5" },
        { "2^53+1", "9007199254740992" },
        { "0/0", "nan" },           // glibc alone would write "-nan"
        { "-(0/0)", "nan" },
        { "sqrt(-1)", "nan" },
        { "n-n", "0" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill("==" + c.expression + "=="), c.expected) << c.expression;
    }
    // A variable whose text is a NaN of either sign reads back the same way.
    EXPECT_EQ(fill("==n==", "nan"), "nan");
    EXPECT_EQ(fill("==n==", "-nan"), "nan");
}

// No fixed buffer: the largest values print every digit, and the text reads
// back as the same number.
TEST(ExpressionProcessorTest, HugeValuesKeepAllTheirDigits) {
    struct Case {
        std::string expression;
        double value;
        size_t length;
    };
    const std::vector<Case> cases = {
        { "10^300", 1e300, 301 },
        { "-1.7976931348623157e308", -1.7976931348623157e308, 310 },
        { "rgb(1e300,0,0)", 1e300 * 65536, 305 },
    };
    for (const Case& c : cases) {
        std::string text = fill("==" + c.expression + "==");
        EXPECT_EQ(text.size(), c.length) << c.expression;
        EXPECT_EQ(text.find_first_not_of("-0123456789"), std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << c.expression;
    }
    EXPECT_EQ(fill("==10^300=="),
              "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
              "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
              "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
              "0");
}

TEST(ExpressionProcessorTest, SetValueReadsTheLeadingNumber) {
    struct Case {
        std::string text;
        double number;
    };
    const std::vector<Case> cases = {
        { "7", 7 },
        { "12abc", 12 },
        { "abc", 0 },
        { "", 0 },
        { "  \t\n3.5", 3.5 },
        { "-2e3x", -2000 },
        { ".25", 0.25 },
        { "1e999", 0 },   // out of the double range
        { "-1e999", 0 },
        { "1e-999", 0 },
    };
    for (const Case& c : cases) {
        Variable v("v");
        EXPECT_EQ(v.setValue(c.text), c.number) << c.text;
        EXPECT_EQ(v.getNumericValue(), c.number) << c.text;
        EXPECT_EQ(v.getValue(), c.text);
    }
    Variable fresh("fresh");
    EXPECT_EQ(fresh.getName(), "fresh");
    EXPECT_EQ(fresh.getValue(), "");
    EXPECT_EQ(fresh.getNumericValue(), 0);
}

TEST(ExpressionProcessorTest, CompiledOnceEvaluatedAsVariablesChange) {
    Variable n("n");
    Variable level("level");
    ExpressionProcessor processor;
    processor.bindVariable(&n);
    processor.bindVariable(&level);
    processor.compile("%%n%%: ==rgb(level, if(n, 128, 0), 0)==");
    n.setValue("1");
    level.setValue("255");
    EXPECT_EQ(processor.evaluate(""), "1: 16744448");
    n.setValue("abc");
    level.setValue("1.9");
    EXPECT_EQ(processor.evaluate(""), "abc: 65536");

    // A second template adds its steps behind the first's.
    EXPECT_FALSE(processor.compile(" / =n"));
    EXPECT_EQ(processor.evaluate(""), "abc: 65536 / =n");
    EXPECT_FALSE(processor.compile("=level*2"));
    EXPECT_EQ(processor.evaluate(""), "abc: 65536 / =n3.8");
}

TEST(ExpressionProcessorTest, NamesResolveAgainstTheVariablesBoundAtCompileTime) {
    Variable early("v");
    Variable late("v");
    Variable other("w");
    early.setValue("1");
    late.setValue("2");
    other.setValue("3");

    ExpressionProcessor processor;
    processor.bindVariable(&early);
    processor.compile("%%v%%,==v*10==,%%w%%,==w==;");
    // Binding the same name again replaces the variable for later templates only.
    processor.bindVariable(&late);
    processor.bindVariable(&other);
    processor.bindVariable(nullptr);
    processor.compile("%%v%%,==v*10==,%%w%%,==w==");
    EXPECT_EQ(processor.evaluate(""), "1,10,,;2,20,3,3");

    early.setValue("5");
    late.setValue("6");
    EXPECT_EQ(processor.evaluate(""), "5,50,,;6,60,3,3");
}

} // namespace
