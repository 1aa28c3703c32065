#pragma once
// Free functions every program and unit of the system shares: time stamps and
// date integers, files, text handling, JSON documents, keyword replacement,
// host-specific files, network interface lookups, the shutdown request and
// the text for a thread that failed to start.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Json {
class Value;
}
class NRPLoggerInstance;

// ---- Time and dates -------------------------------------------------------

// Wall-clock microseconds / milliseconds since the epoch (not monotonic).
int64_t GetTime();
int64_t GetTimeMS();

// "YYYY-MM-DD" to YYYYMMDD; 0 when the text is not of that shape.
int DateStrToInt(const char* date);
// YYYYMMDD of the local date `daysToAdd` days from now.
int GetCurrentDateInt(int daysToAdd = 0);
// Limits may be full dates, year-less MMDD (< 10000) or day-only DD (< 100);
// a range with both limits 0 has no limit.
bool DateInRange(int date, int startDate, int endDate);
bool DateInRange(time_t when, int startDate, int endDate);
bool CurrentDateInRange(int startDate, int endDate);
// "MM:SS", "HH:MM:SS" or "N day(s), HH:MM:SS".
std::string secondsToTime(int seconds);
// The current local time formatted with strftime conversions.
std::string GetTimeStr(std::string format);
std::string GetDateStr(std::string format);

// ---- Files ----------------------------------------------------------------

bool FileExists(const char* path);
bool FileExists(const std::string& path);
bool DirectoryExists(const char* path);
bool DirectoryExists(const std::string& path);
bool Touch(const std::string& path);
// Mode 0664 (0775 for a directory), owned by the user "nrp" when it exists.
bool SetFilePerms(const char* path, bool isDirectory = false);
bool SetFilePerms(const std::string& path, bool isDirectory = false);
// The readers below refuse files above this size: no configuration or status
// file comes near it, and a runaway file must not fill the memory.
constexpr size_t MAX_READ_FILE_SIZE = 64 * 1024 * 1024;
// The whole of a regular file (symbolic links followed), read to its end even
// when its size says 0 as under /proc. False when it cannot be opened, and,
// with an error line, when it is no regular file (a FIFO or a device would
// block or never end) or holds more than MAX_READ_FILE_SIZE bytes.
bool ReadFileContents(const std::string& path, std::string& contents);
// As ReadFileContents for a file already opened (non-blocking) as `fd`,
// which it closes; `path` names it in the log.
bool ReadOpenFileContents(int fd, const std::string& path, std::string& contents);
// The whole file, trailing zero bytes removed; empty when ReadFileContents
// refuses it.
std::string GetFileContents(const std::string& path);
// Writes a temporary file beside the target and renames it over the target,
// so readers never see a half-written file; false when any step fails.
bool PutFileContents(const std::string& path, const std::string& contents);
// Closes every descriptor from 3 up.
void CloseOpenFiles();

// ---- Texts ----------------------------------------------------------------

void TrimWhiteSpace(std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);
void toUpper(std::string& text);
void toLower(std::string& text);
std::string toUpperCopy(const std::string& text);
std::string toLowerCopy(const std::string& text);
std::string tail(const std::string& text, unsigned int count);
// Text from outside as a log line or an answer may repeat it: at most the
// first `limit` bytes, followed by the full size when it was cut, so a huge
// body sent again and again cannot fill the log.
std::string ShortForLog(const std::string& text, size_t limit = 100);
// As strtol reads base 10 (leading blanks and a sign, up to the first other
// character, 0 without digits), held to the range of an int.
int DecimalInt(const std::string& text);
void split(const std::string& text, char delimiter, std::vector<std::string>& pieces);
std::vector<std::string> split(const std::string& text, char delimiter);
// Delimiters inside " or ' quotes do not split; a piece wrapped in one kind
// of quote loses them.
std::vector<std::string> splitWithQuotes(const std::string& text, char delimiter);
// Replaces every occurrence, scanning forward past each replacement; an empty
// search text changes nothing.
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
// Replaces the first occurrence and searches again from the start until none
// remains, so replaced text can form a new occurrence. That only surely ends
// when the replacement is shorter than the search text; otherwise this is one
// forward pass like replaceAll. An empty search text changes nothing.
void ReplaceString(std::string& text, std::string search, std::string replacement);
bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement);
bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement);

// ---- Encoding -------------------------------------------------------------

std::string base64Encode(const unsigned char* data, unsigned int length);
std::vector<unsigned char> base64Decode(const std::string& text);
uint8_t ReverseBitsInByte(uint8_t value);
// Logs a titled hex dump of the buffer on `logger`, 16 bytes a line.
void HexDump(const char* title, const void* data, int length, NRPLoggerInstance& logger);

// ---- JSON -----------------------------------------------------------------

// Comments are accepted and dropped; a failed parse leaves a null value.
bool LoadJsonFromString(const std::string& text, Json::Value& root);
Json::Value LoadJsonFromString(const std::string& text);
// As LoadJsonFromString, but logs nothing of the text, for answers that may
// hold secrets; `errors` (when given) receives the parser's complaint.
bool ParseJsonQuietly(const std::string& text, Json::Value& root, std::string* errors = nullptr);
bool LoadJsonFromFile(const std::string& path, Json::Value& root);
bool LoadJsonFromFile(const char* path, Json::Value& root);
Json::Value LoadJsonFromFile(const std::string& path);
// `indentation` is "\t" for files people read, "  " or "" (compact) for HTTP.
std::string SaveJsonToString(const Json::Value& root, const std::string& indentation);
bool SaveJsonToString(const Json::Value& root, std::string& out, const std::string& indentation);
bool SaveJsonToFile(const Json::Value& root, const std::string& path, const std::string& indentation);
bool SaveJsonToFile(const Json::Value& root, const char* path, const char* indentation);
// Merges the members of `source` into `target`, objects recursively.
void MergeJsonValues(Json::Value& target, const Json::Value& source);

// A whole number held by any JSON type that can hold one (an integer, a whole
// double, a boolean, a decimal text with blanks around it); values beyond a
// long long are held to its range. False for every other value.
bool JsonWholeNumber(const Json::Value& value, long long& number);

// Reads the members of one entry of a configuration file (an output, a
// universe group) with their JSON types checked, since people and other
// programs write these files. The first member of the wrong type, or a number
// outside the range the caller gives, is logged once with the file, the entry
// and the key, and makes valid() false so the caller skips the entry; a
// refused read gives its fallback. Nothing here throws.
class ConfigEntry {
public:
    // `entry` must outlive this reader.
    ConfigEntry(const Json::Value& entry, std::string file, std::string entryName, NRPLoggerInstance& logger);

    bool valid() const { return m_valid; }
    bool has(const char* key) const;
    // Numbers, booleans and whole decimal texts from min to max; `fallback`
    // when absent or null.
    int Int(const char* key, int fallback = 0, int min = INT32_MIN, int max = INT32_MAX);
    // Texts, numbers and booleans as text; `fallback` when absent or null.
    std::string Text(const char* key, const std::string& fallback = "");
    // The elements of an array member; none when absent or null.
    const Json::Value& Array(const char* key);

private:
    const Json::Value& member(const char* key) const;
    void Refuse(const char* key, const std::string& why);

    const Json::Value& m_entry;
    std::string m_file;
    std::string m_entryName;
    NRPLoggerInstance& m_logger;
    bool m_valid = true;
};

// ---- Keywords, host-specific files, interfaces, shutdown ------------------

// Replaces "%KEY%" for every map entry, then %TIME%, %DATE%, %NRP_VERSION%,
// %NRP_SOURCE_VERSION% and %NRP_BRANCH%.
std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords);
// Looks for "base-host.ext", then "base_host.ext"; on success `filename` names it.
bool CheckForHostSpecificFile(const std::string& host, std::string& filename);
// The same for a caller's buffer of `bufferSize` bytes; a variant whose name
// would not fit is not taken.
bool CheckForHostSpecificFile(const char* host, char* filename, size_t bufferSize);
// Fills each non-null buffer (16 bytes or more) with the interface's IPv4
// address, netmask and default gateway; always returns 0.
int GetInterfaceAddress(const char* interfaceName, char* address, char* netmask, char* gateway);
// The name of the interface holding the IPv4 address, or empty.
std::string FindInterfaceForIP(const std::string& address);

void RegisterShutdownHandler(const std::function<void(bool)>& handler);
// Asks the registered handler (the daemon's main loop) to stop, and to restart when asked.
void ShutdownNRPD(bool restart = false);

// Why a std::thread could not start, in the words the log uses for it.
const char* threadErrorText(const std::system_error& error);

// ---- Other programs ----

// How spawnProgram connects a program. It inherits standard input from
// /dev/null and no other descriptor of ours, so no long-running program can
// keep a socket or file of the daemon open past its restart.
struct SpawnOptions {
    // Descriptor for standard output and error; -1 sends them to /dev/null.
    int outputFd = -1;
    // Descriptor for standard error alone; -1 makes it follow standard output.
    int errorFd = -1;
    // Working directory of the program; empty keeps ours.
    std::string directory;
    // A process group of its own, so that it can be killed with its children.
    bool ownGroup = false;
    // The file to execute, exactly as given; empty looks the first word of
    // the command up through PATH.
    std::string program;
    // The program's whole environment, "NAME=value" each; without it the
    // program gets ours.
    std::optional<std::vector<std::string>> environment;
};
// Starts `command` (never through a shell, so no word of it can become a
// command of its own); the pid, or -1 after logging.
int spawnProgram(const std::vector<std::string>& command, const SpawnOptions& options = {});
// As spawnProgram without the log line: -1 with the errno value in `error`.
// The child does nothing but set up descriptors and execute, so a program
// that cannot be executed is reported here, by the parent.
int startProgram(const std::vector<std::string>& command, const SpawnOptions& options, int& error);
// Whether startProgram's `error` means no process could be made at all,
// rather than that the program could not be executed.
bool processNotMade(int error);
// Waits for a started program to end: its wait status as waitpid gives it
// (0 when it is already gone, reaped by someone else).
int waitProgram(int pid);
// Runs `command` to its end: its wait status, or -1 after logging when it
// could not be started or executed. The status is the program's own also
// where the kernel reaps this process's other children by itself.
int runProgram(const std::vector<std::string>& command, const SpawnOptions& options = {});
// Runs `command` to its end and keeps up to `limit` bytes of what it prints
// on standard output (its standard error goes where `options` says), and its
// wait status in `waitStatus` when given. False when it could not be
// started, with `error` as startProgram gives it.
bool readProgramOutput(const std::vector<std::string>& command, SpawnOptions options, std::string& output,
                       size_t limit, int& error, int* waitStatus = nullptr);

// The command line of a program that takes no arguments but -h or --help:
// nullopt when there are none (the program goes on); otherwise the usage is
// printed (to stdout for help, to stderr after naming an unknown argument)
// and the status to exit with is returned, before anything is touched.
using UsagePrinter = void (*)(std::FILE* out, const char* program);
std::optional<int> HelpOnlyCommandLine(int argc, char* argv[], const char* defaultName, UsagePrinter usage);

// ---- URL requests ----

// Blocking HTTP request with its own libcurl handle; `answer` receives the
// body. True when the transfer completed, whatever the HTTP status. "POST" and
// "PUT" send `body`; a body that is a JSON object ("{...}") adds the JSON
// Accept and Content-Type headers. Connecting may take at most 2 s, the whole
// request at most `timeout` seconds. libcurl must have been initialised.
bool urlHelper(std::string method, const std::string& url, const std::string& body, std::string& answer,
               unsigned int timeout);
bool urlHelper(std::string method, const std::string& url, std::string& answer, unsigned int timeout);
// As above, with `headers` ("Name: value") added after the JSON ones; headers
// are never logged. The answer is logged as `answerForLog` returns it, so an
// answer that holds a secret can be logged without it.
bool urlHelper(std::string method, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers, std::string& answer, unsigned int timeout,
               const std::function<std::string(const std::string&)>& answerForLog);
// The short forms allow 30 s.
bool urlGet(std::string url, std::string& answer);
bool urlPost(const std::string& url, std::string body, std::string& answer);
bool urlPut(const std::string& url, std::string body, std::string& answer);
// Sends no body; a JSON object body only adds the JSON headers.
bool urlDelete(const std::string& url, std::string body, std::string& answer);
bool urlDelete(std::string url, std::string& answer);
// GET of a page from a device on the show network: connecting may take at
// most 1 s and the whole request 5 s; only HTTP and HTTPS are spoken (a URL
// without scheme is HTTP), also when redirected. True when the answer came
// with a success status or as HTTP/0.9 (no status line), which embedded
// controllers send.
bool urlProbe(const std::string& url, std::string& answer);
// The URL with any user name and password replaced by "***", for logs.
std::string urlForLog(const std::string& url);
// The same for every URL ("scheme://...") anywhere in a text from outside,
// such as a command argument, for logs; the rest of the text is unchanged.
std::string urlsForLog(const std::string& text);
// Restricts a libcurl easy handle to HTTP and HTTPS, redirects included, so
// an address from outside can never read local files; false, after logging,
// when libcurl refuses.
bool limitToWebProtocols(void* curlHandle);
// libcurl write callback appending to the std::string given as `answer`.
size_t urlWriteData(void* data, size_t size, size_t count, void* answer);

// The trimmed text of the first <tag>...</tag> element (no attributes), or
// empty when the first end tag does not follow the first start tag.
std::string getSimpleXMLTag(const std::string& document, const std::string& tag);
// The text between `startMarker` and `endMarker` after the first `tag` (the
// whole document when `tag` is empty), trimmed and with double blanks halved
// in one forward pass; empty when a piece is missing.
std::string getSimpleHTMLTTag(const std::string& document, const std::string& tag, const std::string& startMarker,
                              const std::string& endMarker);
