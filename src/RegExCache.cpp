// The process-wide pool of compiled regular expressions behind RegExCache.

#include "RegExCache.h"

std::map<std::string, std::list<std::unique_ptr<std::regex>>> RegExCache::REGEX_CACHE;
std::mutex RegExCache::REGEX_CACHE_LOCK;

RegExCache::RegExCache(const std::string& pattern) : pattern(pattern), regex(Borrow(pattern)) {
}

RegExCache::~RegExCache() {
    std::lock_guard<std::mutex> lock(REGEX_CACHE_LOCK);
    REGEX_CACHE[pattern].emplace_back(regex);
}

std::regex* RegExCache::Borrow(const std::string& pattern) {
    // Compiling under the lock keeps the pool simple; patterns are few and
    // each is compiled only until enough idle copies exist.
    std::lock_guard<std::mutex> lock(REGEX_CACHE_LOCK);
    auto& idle = REGEX_CACHE[pattern];
    if (idle.empty()) {
        return new std::regex(pattern, std::regex::ECMAScript);
    }
    std::regex* expression = idle.front().release();
    idle.pop_front();
    return expression;
}
