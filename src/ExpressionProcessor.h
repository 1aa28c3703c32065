#pragma once
// Text templates filled in from named variables: a template is turned into
// steps once, then produces its text again as often as the variables change.
// "%%name%%" stands for a variable's text, "==expression==" for the value of
// an arithmetic expression over the variables, and a template "=expression"
// is one expression as a whole.

#include <string>

class ExpressionProcessorData;

class ExpressionProcessor {
public:
    // A named value that callers own and keep alive while a processor uses it.
    class ExpressionVariable {
    public:
        explicit ExpressionVariable(const std::string& name) : name(name) {}

        // Stores the text; the numeric value is the number the text begins
        // with (after white space), or 0 when there is none or it is out of
        // the double range. Returns the numeric value.
        double setValue(const std::string& text);

        const std::string& getName() const { return name; }
        const std::string& getValue() const { return value; }
        double getNumericValue() const { return numericValue; }

    private:
        // Compiled expressions read numericValue through its address.
        friend class ExpressionProcessorData;

        const std::string name;
        std::string value;
        double numericValue = 0;
    };

    ExpressionProcessor();
    ~ExpressionProcessor();

    ExpressionProcessor(const ExpressionProcessor&) = delete;
    ExpressionProcessor& operator=(const ExpressionProcessor&) = delete;

    // Replaces an earlier variable of the same name. Bind before compiling:
    // a template resolves its names against the variables bound at that time.
    void bindVariable(ExpressionVariable* variable);

    // Appends the template's steps behind those of earlier templates. Nothing
    // is reported: a malformed expression or an unbound name later gives an
    // empty text, an unclosed marker stays literal text. Always false.
    bool compile(const std::string& expression);

    // The filled-in text of every compiled template, in order. The argument
    // is not used.
    std::string evaluate(const std::string& type);

private:
    ExpressionProcessorData* data;
};
