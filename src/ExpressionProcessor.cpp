// Template compilation into text, variable and expression steps, and their
// evaluation into one text.

#include "ExpressionProcessor.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "tinyexpr.h"

namespace {

// Turns a template into a list of steps once and joins their texts on each evaluation. compile
// rebuilds the lookup table, cuts the text at its markers and appends one step per piece; evaluate
// runs the steps in order. Steps hold addresses inside the callers' variables, not copies of their
// values, so a later setValue shows up without compiling again. Those variables must therefore
// outlive the steps, while the steps and their compiled expressions belong to the processor.
class EvalStep {
public:
    virtual ~EvalStep() = default;
    virtual std::string eval() = 0;
};

class TextEvalStep : public EvalStep {
public:
    // Copies the piece, as the view points into template text that need not outlive compile.
    explicit TextEvalStep(std::string_view text) : text(text) {}
    std::string eval() override { return text; }

private:
    const std::string text;
};

class VariableEvalStep : public EvalStep {
public:
    // A null pointer stands for a name that was unbound at compile time and yields an empty text.
    explicit VariableEvalStep(const ExpressionProcessor::ExpressionVariable* variable) : variable(variable) {}
    std::string eval() override { return variable ? variable->getValue() : std::string(); }

private:
    const ExpressionProcessor::ExpressionVariable* const variable;
};

// Six decimals, then trailing zeros and a bare decimal point dropped. The
// text is sized from the value, as 1e300 has over 300 digits.
std::string formatValue(double value) {
    // glibc writes "-nan" for a NaN with its sign bit set, as 0/0 gives.
    if (std::isnan(value)) {
        return "nan";
    }
    // A first call without a buffer only counts the characters, so the string below gets exactly
    // the room it needs.
    int length = std::snprintf(nullptr, 0, "%lf", value);
    if (length <= 0) {
        return std::string();
    }
    std::string text(size_t(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%lf", value);
    // Stops at the decimal point, so zeros before it survive: "100.000000" becomes "100." here and
    // "100" below, and "2.500000" becomes "2.5".
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    // The decimal point follows the C locale and may be a comma.
    if (!text.empty() && (text.back() == '.' || text.back() == ',')) {
        text.pop_back();
    }
    return text.empty() ? "0" : text;
}

// Owns the compiled tree and frees it once, hence no copying. The tree is null for a malformed
// expression, which evaluates to an empty text.
class TinyExprEvalStep : public EvalStep {
public:
    explicit TinyExprEvalStep(te_node* expression) : expression(expression) {}
    ~TinyExprEvalStep() override { te_free(expression); }
    TinyExprEvalStep(const TinyExprEvalStep&) = delete;
    TinyExprEvalStep& operator=(const TinyExprEvalStep&) = delete;

    std::string eval() override { return expression ? formatValue(te_eval(expression)) : std::string(); }

private:
    te_node* const expression;
};

} // namespace

class ExpressionProcessorData {
public:
    // Keeps the pointer only. Replacing a name affects later compiles; steps made earlier go on
    // reading the variable they were built with, so that one must stay alive too.
    void bind(ExpressionProcessor::ExpressionVariable* variable) { variables[variable->name] = variable; }
    void compile(std::string_view text);
    std::string evaluate() const;

private:
    void rebuildTable();
    void addText(std::string_view text);
    void addMarker(char kind, std::string_view inner);
    void addExpression(std::string_view expression);

    std::map<std::string, ExpressionProcessor::ExpressionVariable*> variables;
    // Rows for te_compile, one per bound variable in name order; the names
    // are the processor's own copies.
    std::vector<std::string> tableNames;
    std::vector<te_variable> table;
    std::vector<std::unique_ptr<EvalStep>> steps;
};

void ExpressionProcessorData::rebuildTable() {
    table.clear();
    tableNames.clear();
    // The table points at the characters of these strings. Without the reserve, a growing vector
    // would move them and leave earlier rows with dangling names.
    tableNames.reserve(variables.size());
    for (const auto& [name, variable] : variables) {
        tableNames.push_back(name);
        // The expression reads the number through this address at each evaluation, so compiled
        // trees do not need the table itself and survive its next rebuild.
        table.push_back({ tableNames.back().c_str(), &variable->numericValue, TE_VARIABLE, nullptr });
    }
}

void ExpressionProcessorData::addText(std::string_view text) {
    if (!text.empty()) {
        steps.push_back(std::make_unique<TextEvalStep>(text));
    }
}

void ExpressionProcessorData::addExpression(std::string_view expression) {
    // te_compile reads up to a zero byte; an expression with one inside would
    // silently be cut short, so it counts as malformed.
    te_node* compiled = nullptr;
    if (expression.find('\0') == std::string_view::npos) {
        compiled = te_compile(std::string(expression).c_str(), table.data(), int(table.size()), nullptr);
    }
    steps.push_back(std::make_unique<TinyExprEvalStep>(compiled));
}

void ExpressionProcessorData::addMarker(char kind, std::string_view inner) {
    if (kind == '=') {
        addExpression(inner);
        return;
    }
    // Names match exactly, including any spaces between the marker and the name.
    auto found = variables.find(std::string(inner));
    steps.push_back(std::make_unique<VariableEvalStep>(found == variables.end() ? nullptr : found->second));
}

void ExpressionProcessorData::compile(std::string_view text) {
    rebuildTable();
    // A single leading "=" makes the whole template one expression, and markers in it are not
    // looked for; a leading "==" goes on to the marker scan.
    if (text.size() >= 2 && text[0] == '=' && text[1] != '=') {
        addExpression(text.substr(1));
        return;
    }
    std::string_view rest = text;
    size_t i = 1;
    while (i < rest.size()) {
        char c = rest[i];
        // A marker opens where two equal marker characters meet, the second one at i.
        if ((c != '%' && c != '=') || rest[i - 1] != c) {
            ++i;
            continue;
        }
        // The closing pair starts past the opening one: "%%%" opens but never closes.
        size_t p = i + 2;
        while (p < rest.size() && !(rest[p - 1] == c && rest[p] == c)) {
            ++p;
        }
        // An unclosed pair stays in the text, and the scan moves on by one character to find
        // markers of the other kind behind it.
        if (p >= rest.size()) {
            ++i;
            continue;
        }
        addText(rest.substr(0, i - 1));
        // In "a%%x%%b" the opening pair ends at i = 2 and the closing one at p = 5: the text is
        // "a", the inner part starts at 3 with length 1, "x", and "b" remains.
        addMarker(c, rest.substr(i + 1, p - 1 - (i + 1)));
        rest = rest.substr(p + 1);
        i = 1;
    }
    addText(rest);
}

std::string ExpressionProcessorData::evaluate() const {
    std::string result;
    for (const auto& step : steps) {
        result += step->eval();
    }
    return result;
}

double ExpressionProcessor::ExpressionVariable::setValue(const std::string& text) {
    value = text;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would otherwise
    // count as one here.
    errno = 0;
    double number = std::strtod(begin, &end);
    // "12 km" gives 12, "km" gives 0 and "1e999" gives 0, while the text itself is kept whole in
    // each case.
    numericValue = (end == begin || errno == ERANGE) ? 0 : number;
    return numericValue;
}

ExpressionProcessor::ExpressionProcessor() : data(new ExpressionProcessorData()) {
}

ExpressionProcessor::~ExpressionProcessor() {
    delete data;
}

void ExpressionProcessor::bindVariable(ExpressionVariable* variable) {
    if (variable) {
        data->bind(variable);
    }
}

bool ExpressionProcessor::compile(const std::string& expression) {
    data->compile(expression);
    return false;
}

std::string ExpressionProcessor::evaluate(const std::string&) {
    return data->evaluate();
}
