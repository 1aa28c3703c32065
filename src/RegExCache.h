#pragma once
// Lends a compiled regular expression from a process-wide pool for as long as
// the object lives, so a pattern is compiled once for each simultaneous user
// and never again afterwards.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

class RegExCache {
public:
    // Throws std::regex_error when the pattern does not compile.
    explicit RegExCache(const std::string& pattern);
    ~RegExCache();

    // A copy would hand the same expression back to the pool twice.
    RegExCache(const RegExCache&) = delete;
    RegExCache& operator=(const RegExCache&) = delete;

    const std::string pattern;
    // Borrowed for this object's lifetime; no other object uses it meanwhile.
    std::regex* const regex;

    // Idle expressions by pattern; taken from the front, returned to the back.
    static std::map<std::string, std::list<std::unique_ptr<std::regex>>> REGEX_CACHE;
    static std::mutex REGEX_CACHE_LOCK;

private:
    static std::regex* Borrow(const std::string& pattern);
};
