// Tests of the expression evaluator: grammar and precedence, every built-in,
// compile errors with their positions, bound variables, closures, folding,
// the nesting bound, the lighting functions at NaN and huge arguments, and
// random expressions checked against Python's math module.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tinyexpr.h"

namespace {

struct Case {
    const char* expression;
    double expected;
};

// Equal values, both NaN, or the same infinity.
void expectSameValue(double actual, double expected, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " gave " << actual;
    } else if (std::isinf(expected)) {
        EXPECT_EQ(actual, expected) << what;
    } else {
        EXPECT_NEAR(actual, expected, std::fabs(expected) * 1e-12 + 1e-12) << what;
    }
}

void expectInterp(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        int error = -1;
        double value = te_interp(c.expression, &error);
        EXPECT_EQ(error, 0) << c.expression;
        expectSameValue(value, c.expected, c.expression);
    }
}

// What te_print writes for the tree, one line a node.
std::vector<std::string> printedLines(const te_node* n) {
    testing::internal::CaptureStdout();
    te_print(n);
    std::istringstream text(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

TEST(tinyexprTest, GrammarPrecedenceAndAssociativity) {
    expectInterp({
        { "2^3^2", 64 },        // left to right
        { "-2^2", 4 },          // signs bind tighter than ^
        { "2*3+4", 10 },
        { "2+3*4", 14 },
        { "(2+3)*4", 20 },
        { "10-4-3", 3 },
        { "64/4/2", 8 },
        { "7%4", 3 },
        { "-7%4", -3 },         // remainder takes the dividend's sign
        { "2*3^2", 18 },
        { "--3", 3 },
        { "+-+3", -3 },
        { "-(-(-(2)))", -2 },
        { "(1,2,3)", 3 },
        { "1,2", 2 },
        { "sin 0", 0 },
        { "sin(0)", 0 },
        { "sin 2^2", std::pow(std::sin(2), 2) }, // a one-argument function takes a power
        { "abs -3", 3 },
        { "pi", 3.141592653589793 },
        { "pi()", 3.141592653589793 },
        { "e", 2.718281828459045 },
    });
}

TEST(tinyexprTest, NumbersAndBlanks) {
    expectInterp({
        { "1e-3", 0.001 },
        { "2.5E2", 250 },
        { ".5", 0.5 },
        { "5.", 5 },
        { " \t1 +\r\n2 ", 3 },
        { "1e999", INFINITY },
        { "1/0", INFINITY },
        { "-1/0", -INFINITY },
        { "0/0", NAN },
        { "ln 0", -INFINITY },
        { "sqrt(-1)", NAN },
    });
}

TEST(tinyexprTest, EveryBuiltinByName) {
    // Also shows that the binary search finds each row of the table.
    expectInterp({
        { "abs(-2.5)", 2.5 },
        { "acos(1)", 0 },
        { "asin(1)", std::asin(1.0) },
        { "atan(1)", std::atan(1.0) },
        { "atan2(1,2)", std::atan2(1.0, 2.0) },
        { "ceil(1.2)", 2 },
        { "cos(0)", 1 },
        { "cosh(1)", std::cosh(1.0) },
        { "e()", 2.718281828459045 },
        { "exp(1)", std::exp(1.0) },
        { "fac(5)", 120 },
        { "floor(-1.5)", -2 },
        { "hsv(0,0,1)", 16777215 },
        { "if(1,2,3)", 2 },
        { "ln(1)", 0 },
        { "log(100)", 2 },
        { "log10(1000)", 3 },
        { "ncr(6,2)", 15 },
        { "npr(6,2)", 30 },
        { "pi", 3.141592653589793 },
        { "pow(2,10)", 1024 },
        { "rgb(255,128,0)", 16744448 },
        { "sin(1)", std::sin(1.0) },
        { "sinh(1)", std::sinh(1.0) },
        { "sqrt(16)", 4 },
        { "tan(1)", std::tan(1.0) },
        { "tanh(1)", std::tanh(1.0) },
    });
}

TEST(tinyexprTest, LightingFunctions) {
    expectInterp({
        { "rgb(255,128,0)", 16744448 },
        { "rgb(1.9,0,0)", 65536 },
        { "rgb(-1.9,0,0)", -65536 },       // toward zero
        { "rgb(300,0,0)", 300 * 65536.0 },  // no clamping
        { "rgb(0,255.99,1.5)", 255 * 256 + 1 },
        { "hsv(0,0,1)", 16777215 },
        { "hsv(0,0,0.5)", 127 * 65793 },
        { "hsv(0,1,1)", 16711680 },
        { "hsv(0.5,1,1)", 65535 },
        { "hsv(1/3,1,1)", 65280 },          // i = 2: (P, V, T)
        { "hsv(1/6,1,1)", 16776960 },       // i = 1: (Q, V, P), Q = 255
        { "hsv(0.75,1,1)", 0x7F00FF },      // i = 4: (T, P, V)
        { "hsv(0.875,1,1)", 0xFF00BF },     // i = 5: (V, P, Q)
        { "hsv(1,1,1)", 0xFF00FF },         // a hue past the end falls to the last sector
        { "if(0.00005,1,2)", 2 },
        { "if(-0.00005,1,2)", 2 },
        { "if(0.0001,1,2)", 1 },
        { "if(-1,1,2)", 1 },
        { "fac(0)", 1 },
        { "fac(0.9)", 1 },
        { "fac(5)", 120 },
        { "fac(5.7)", 120 },
        { "fac(12)", 479001600 },
        { "fac(13)", INFINITY },            // the product passes 4294967295
        { "fac(-1)", NAN },
        { "fac(4294967296)", INFINITY },
        { "ncr(6,2)", 15 },
        { "ncr(6,4)", 15 },                 // r above n/2 is mirrored
        { "ncr(6,0)", 1 },
        { "ncr(6,6)", 1 },
        { "ncr(30,15)", 155117520 },
        { "ncr(33,16)", INFINITY },         // an intermediate product passes the limit
        { "ncr(4294967295,1)", 4294967295 },
        { "ncr(4294967295,4294967295)", 1 },
        { "ncr(4294967296,1)", INFINITY },
        { "ncr(2,3)", NAN },
        { "ncr(-1,0)", NAN },
        { "ncr(3,-1)", NAN },
        { "npr(6,2)", 30 },
        { "npr(6,0)", 1 },
        { "npr(2,3)", NAN },
    });
}

// NaN must come back as NaN and huge values must not reach an integer
// conversion (undefined, and on x86 it turns NaN into a large negative).
TEST(tinyexprTest, LightingFunctionsAtNaNAndHugeArguments) {
    double huge = 1e300;
    expectInterp({
        { "rgb(0/0,0,0)", NAN },
        { "rgb(0,0/0,0)", NAN },
        { "rgb(0,0,0/0)", NAN },
        { "rgb(1e300,0,0)", huge * 65536 },
        { "rgb(0,-1e300,0)", -huge * 256 },
        { "rgb(1/0,0,0)", INFINITY },
        { "rgb(3e9,0,0)", 3e9 * 65536 },
        { "hsv(0/0,1,1)", NAN },
        { "hsv(0.5,0/0,1)", NAN },
        { "hsv(0.5,1,0/0)", NAN },
        { "hsv(0,0,0/0)", NAN },
        { "hsv(0,0,1e300)", std::trunc(huge * 255) * 65793 },
        { "hsv(1e300,1,1)", 0xFF00FF },      // far past the last sector
        { "hsv(-1e300,1,1)", 0xFF00FF },
        { "fac(0/0)", NAN },
        { "fac(1e300)", INFINITY },
        { "fac(1/0)", INFINITY },
        { "fac(-1e300)", NAN },
        { "ncr(0/0,1)", NAN },
        { "ncr(5,0/0)", NAN },
        { "ncr(0/0,0/0)", NAN },
        { "ncr(1e300,1)", INFINITY },
        { "ncr(1e300,1e300)", INFINITY },
        { "ncr(1/0,2)", INFINITY },
        { "npr(0/0,1)", NAN },
        { "npr(5,0/0)", NAN },
        { "npr(1e300,2)", INFINITY },
    });
}

TEST(tinyexprTest, CompileErrorsReportWhereParsingStopped) {
    struct ErrorCase {
        const char* expression;
        int position;
    };
    const ErrorCase cases[] = {
        { "1+", 2 },
        { "Sin(1)", 1 },       // upper case is not a name character
        { "foo(1)", 3 },
        { "atan2(1)", 8 },     // too few arguments
        { "atan2(1,2,3)", 10 }, // too many
        { "atan2 1,2", 7 },
        { "", 1 },
        { "   ", 3 },
        { "(1", 2 },
        { "1)", 2 },
        { "1 2", 3 },
        { "pi(", 3 },
        { "pi(1)", 4 },
        { ".", 1 },
        { "1+*2", 3 },
        { "x", 1 },            // no such variable
        { "2 # 3", 3 },
        { "sin", 3 },
        { "(1,)", 4 },
    };
    for (const ErrorCase& c : cases) {
        int error = -1;
        te_node* n = te_compile(c.expression, nullptr, 0, &error);
        EXPECT_EQ(n, nullptr) << c.expression;
        EXPECT_EQ(error, c.position) << c.expression;
        te_free(n);
        EXPECT_TRUE(std::isnan(te_interp(c.expression, nullptr))) << c.expression;
    }
    EXPECT_EQ(te_compile(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_TRUE(std::isnan(te_eval(nullptr)));
    te_free(nullptr);
}

double addContext(void* context, double a) { return *static_cast<double*>(context) + a; }
double sumOfSeven(double a, double b, double c, double d, double e, double f, double g) {
    return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g;
}
int impureCalls = 0;
double counted() { return ++impureCalls; }

TEST(tinyexprTest, BoundVariablesFunctionsAndClosures) {
    double x = 1;
    double y = 2;
    double offset = 100;
    const te_variable variables[] = {
        { "x", &x, TE_VARIABLE, nullptr },
        { "y_2", &y, TE_VARIABLE, nullptr },
        { "add", reinterpret_cast<const void*>(addContext), TE_CLOSURE1, &offset },
        { "seven", reinterpret_cast<const void*>(sumOfSeven), TE_FUNCTION7, nullptr },
        { "pi", &y, TE_VARIABLE, nullptr }, // the caller's names come first
    };
    int error = -1;
    te_node* n = te_compile("rgb(x, if(y_2, 128, 0), 0) + add x + seven(1,2,3,4,5,6,x) + pi", variables, 5, &error);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(te_eval(n), 65536 + 128 * 256 + 101 + 1654321 + 2);
    x = 3;
    y = 0;
    EXPECT_EQ(te_eval(n), 3 * 65536 + 103 + 3654321 + 0);
    offset = -3;
    EXPECT_EQ(te_eval(n), 3 * 65536 + 0 + 3654321 + 0);
    te_free(n);

    // A name that only starts like a variable is not that variable.
    EXPECT_EQ(te_compile("xx", variables, 5, &error), nullptr);
    EXPECT_EQ(error, 2);
}

TEST(tinyexprTest, RowsThatCannotBeUsedAreUnknownNames) {
    double x = 1;
    const te_variable variables[] = {
        { "nowhere", nullptr, TE_VARIABLE, nullptr },
        { "odd", &x, 5, nullptr },
        { nullptr, &x, TE_VARIABLE, nullptr },
        { "x", &x, TE_VARIABLE, nullptr },
    };
    int error = -1;
    EXPECT_EQ(te_compile("nowhere", variables, 4, &error), nullptr);
    EXPECT_EQ(error, 7);
    EXPECT_EQ(te_compile("odd", variables, 4, &error), nullptr);
    EXPECT_EQ(error, 3);
    te_node* n = te_compile("x", variables, 4, &error);
    EXPECT_EQ(te_eval(n), 1);
    te_free(n);
    // A negative count is no variables at all.
    EXPECT_EQ(te_compile("x", variables, -1, &error), nullptr);
}

TEST(tinyexprTest, ConstantPartsAreFoldedOnce) {
    te_node* n = te_compile("2*pi*3", nullptr, 0, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, TE_CONSTANT);
    EXPECT_EQ(printedLines(n), std::vector<std::string>{ "18.849556" });
    te_free(n);

    // Only what depends on x stays: x * 6.28..., with the product still there.
    double x = 2;
    const te_variable variables[] = { { "x", &x, TE_VARIABLE, nullptr } };
    n = te_compile("x*(2*pi)", variables, 1, nullptr);
    ASSERT_NE(n, nullptr);
    std::vector<std::string> lines = printedLines(n);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("f2 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2], " 6.283185");
    char expectedBound[64];
    std::snprintf(expectedBound, sizeof(expectedBound), " bound %p", static_cast<const void*>(&x));
    EXPECT_EQ(lines[1], expectedBound);
    te_free(n);

    // A function that is not pure is called at every evaluation, and its pure
    // arguments are still folded.
    impureCalls = 0;
    const te_variable impure[] = { { "counted", reinterpret_cast<const void*>(counted), TE_FUNCTION0, nullptr } };
    n = te_compile("counted + (1+2)", impure, 1, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(impureCalls, 0);
    EXPECT_EQ(te_eval(n), 4);
    EXPECT_EQ(te_eval(n), 5);
    lines = printedLines(n);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], " 3.000000");
    te_free(n);

    // A pure closure with constant arguments is folded with its context.
    double offset = 10;
    const te_variable closure[] = { { "add", reinterpret_cast<const void*>(addContext), TE_CLOSURE1 | TE_FLAG_PURE,
                                      &offset } };
    n = te_compile("add 5", closure, 1, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, TE_CONSTANT);
    offset = 0;
    EXPECT_EQ(te_eval(n), 15);
    te_free(n);
}

TEST(tinyexprTest, PrintingIndentsEachLevel) {
    double x = 0;
    const te_variable variables[] = { { "x", &x, TE_VARIABLE, nullptr } };
    te_node* n = te_compile("sin(x) + 1", variables, 1, nullptr);
    ASSERT_NE(n, nullptr);
    std::vector<std::string> lines = printedLines(n);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("f2 ", 0), 0u);
    EXPECT_EQ(lines[1].rfind(" f1 ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("  bound ", 0), 0u);
    EXPECT_EQ(lines[3], " 1.000000");
    te_free(n);
}

// Parsing, folding, evaluating, printing and freeing all recurse per level;
// text nested deeper than the bound must fail instead of exhausting the stack.
TEST(tinyexprTest, NestingIsBounded) {
    struct DepthCase {
        std::string expression;
        int position; // 0 when it compiles
    };
    const int limit = TE_MAX_DEPTH;
    const std::vector<DepthCase> cases = {
        { repeat("(", limit) + "1" + repeat(")", limit), 0 },
        { repeat("(", limit + 1) + "1" + repeat(")", limit + 1), limit + 1 },
        { repeat("(", 100000), limit + 1 },
        { repeat("-(", limit) + "1" + repeat(")", limit), 0 },
        { repeat("-(", limit + 1) + "1" + repeat(")", limit + 1), 2 * (limit + 1) },
        { repeat("sin ", limit) + "1", 0 },
        { repeat("sin ", limit + 1) + "1", 4 * limit + 3 },
        // The function and its parenthesis are a level each.
        { repeat("sin(", 100000), 4 * (limit / 2) + 3 },
        { repeat("atan2(1,", limit) + "1" + repeat(")", limit), 0 },
        { repeat("atan2(1,", limit + 1) + "1" + repeat(")", limit + 1), 8 * limit + 5 },
        // Long chains nest too: each operator adds a level to the tree.
        { "1" + repeat("+1", limit), 0 },
        { "1" + repeat("+1", 100000), 2 * limit + 4 },
        { "1" + repeat("^1", 100000), 2 * limit + 4 },
        { "1" + repeat(",1", 100000), 2 * limit + 4 },
        // Signs are counted in a loop and cost no level.
        { repeat("-", 100000) + "1", 0 },
    };
    for (const DepthCase& c : cases) {
        int error = -1;
        te_node* n = te_compile(c.expression.c_str(), nullptr, 0, &error);
        EXPECT_EQ(error, c.position) << c.expression.substr(0, 40) << "... (" << c.expression.size() << ")";
        EXPECT_EQ(n != nullptr, c.position == 0);
        te_free(n);
    }
    EXPECT_EQ(te_interp((repeat("-", 100001) + "1").c_str(), nullptr), -1);

    // A tree at the bound that cannot be folded is evaluated, printed and freed.
    double x = 1;
    const te_variable variables[] = { { "x", &x, TE_VARIABLE, nullptr } };
    std::string deepest = repeat("(x+", limit - 1) + "x" + repeat(")", limit - 1) + "+x";
    te_node* n = te_compile(deepest.c_str(), variables, 1, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(te_eval(n), limit + 1);
    EXPECT_EQ(printedLines(n).size(), 2u * limit + 1);
    te_free(n);
}

// Random fully parenthesised expressions over x and y, with the values that
// Python's math module gives for them (tests/tinyexpr_reference.py).
TEST(tinyexprTest, RandomExpressionsMatchPython) {
    std::string command = std::string("python3 ") + NRP_TINYEXPR_REFERENCE + " --seed 20261217 --count 2000";
    FILE* cases = popen(command.c_str(), "r");
    ASSERT_NE(cases, nullptr);
    double x = 0;
    double y = 0;
    const te_variable variables[] = { { "x", &x, TE_VARIABLE, nullptr }, { "y", &y, TE_VARIABLE, nullptr } };
    int count = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), cases)) {
        std::istringstream line(buffer);
        std::string xText, yText, expression, expectedText;
        ASSERT_TRUE(std::getline(line, xText, '|') && std::getline(line, yText, '|') &&
                    std::getline(line, expression, '|') && std::getline(line, expectedText, '\n'))
            << buffer;
        x = std::strtod(xText.c_str(), nullptr);
        y = std::strtod(yText.c_str(), nullptr);
        int error = -1;
        te_node* n = te_compile(expression.c_str(), variables, 2, &error);
        ASSERT_NE(n, nullptr) << expression << " failed at " << error;
        std::string what = expression + " with x=" + xText + " y=" + yText;
        expectSameValue(te_eval(n), std::strtod(expectedText.c_str(), nullptr), what);
        te_free(n);
        ++count;
    }
    EXPECT_EQ(pclose(cases), 0);
    EXPECT_EQ(count, 2000);
}

} // namespace
