// libFuzzer target for the expression evaluator and the templates built on
// it: any text, compiled against bound variables, a function of seven
// arguments and a closure, must compile or fail with a position inside the
// text, and evaluate, print and free without a crash, a hang or a leak.
// Built with -DNRP_FUZZ=ON (clang). The first line of the input holds the
// variables' texts, the rest is the expression or template.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ExpressionProcessor.h"
#include "tinyexpr.h"

namespace {

double sumOfSeven(double a, double b, double c, double d, double e, double f, double g) {
    return a + b + c + d + e + f + g;
}

double scaled(void* context, double a, double b) { return *static_cast<double*>(context) * a - b; }

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // te_print writes every tree; the fuzzer reports on standard error.
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\n');
    std::string values = cut == std::string::npos ? std::string() : input.substr(0, cut);
    std::string body = cut == std::string::npos ? input : input.substr(cut + 1);

    ExpressionProcessor::ExpressionVariable x("x");
    ExpressionProcessor::ExpressionVariable y("y");
    x.setValue(values);
    y.setValue(values.substr(values.size() / 2));

    double a = x.getNumericValue();
    double b = y.getNumericValue();
    double factor = 3;
    const te_variable variables[] = {
        { "a", &a, TE_VARIABLE, nullptr },
        { "b", &b, TE_VARIABLE, nullptr },
        { "seven", reinterpret_cast<const void*>(sumOfSeven), TE_FUNCTION7 | TE_FLAG_PURE, nullptr },
        { "scaled", reinterpret_cast<const void*>(scaled), TE_CLOSURE2, &factor },
    };
    int error = -1;
    te_node* n = te_compile(body.c_str(), variables, 4, &error);
    size_t length = std::strlen(body.c_str());
    if (n) {
        require(error == 0);
        te_eval(n);
        te_print(n);
        a = b;
        te_eval(n);
        te_free(n);
    } else {
        require(error >= 1 && size_t(error) <= std::max<size_t>(length, 1));
    }

    ExpressionProcessor processor;
    processor.bindVariable(&x);
    processor.bindVariable(&y);
    processor.compile(body);
    processor.evaluate();
    x.setValue(body);
    processor.evaluate();
    return 0;
}
