#pragma once
// The front panel's view of gpio chips and lines: the LCD's expander lines and
// the button inputs. On a board it is libgpiod; tests put a provider of
// scripted chips in its place. Every operation throws std::exception
// (std::system_error for the kernel's refusals) when it fails, as libgpiod
// does; callers catch at their boundary.

#include <memory>
#include <string>
#include <vector>

namespace GPIOLines {

enum class Edge { Falling, Rising, Both };

// One line of a chip; a requested line is given back by release() or when
// the object goes.
class Line {
public:
    virtual ~Line() = default;
    virtual unsigned offset() const = 0;
    virtual void requestInput(const std::string& consumer) = 0;
    virtual void requestOutput(const std::string& consumer, int value) = 0;
    virtual void requestEvents(const std::string& consumer, Edge edge) = 0;
    virtual int getValue() = 0;
    virtual void setValue(int value) = 0;
    // A descriptor that polls readable while an edge event waits.
    virtual int eventDescriptor() = 0;
    // Takes the next edge event: 1 for a rising edge, 0 for a falling one.
    virtual int readEvent() = 0;
    virtual void release() = 0;
};

// Lines requested together as outputs, written together: the LCD's data
// and strobe lines change in one step.
class OutputLines {
public:
    virtual ~OutputLines() = default;
    // One value per line, in the order the lines were requested.
    virtual void setValues(const std::vector<int>& values) = 0;
};

class Chip {
public:
    virtual ~Chip() = default;
    virtual std::string name() const = 0;
    virtual std::string label() const = 0;
    virtual unsigned lineCount() const = 0;
    virtual std::unique_ptr<Line> line(unsigned offset) = 0;
    virtual std::unique_ptr<OutputLines> requestOutputs(const std::vector<unsigned>& offsets,
                                                        const std::string& consumer,
                                                        const std::vector<int>& values) = 0;
};

class Provider {
public:
    virtual ~Provider() = default;
    // The chip numbered `number` (gpiochipN).
    virtual std::unique_ptr<Chip> openByNumber(unsigned number) = 0;
    // The chip found by path, name, label or number.
    virtual std::unique_ptr<Chip> openByLookup(const std::string& name) = 0;
};

// The provider in use: libgpiod unless replaced.
Provider& provider();
// Replaces the provider (null: libgpiod again); the caller keeps ownership.
void setProvider(Provider* replacement);

} // namespace GPIOLines
