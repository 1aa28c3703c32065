/*
 * Shows the eth0 settings as a menu and lets single addresses be changed. The page starts from the
 * interface's live values, lets the two config files override them, and turns to the resolver file
 * if no first DNS server is known. Choosing an address line opens an editor that works on a
 * zero-padded copy and hands it back through setParameterIP, which checks it, rebuilds the menu
 * lines and rewrites both files. The editor holds a plain pointer to the page, so the page has to
 * outlive it; the editor itself is deleted as soon as another page becomes current.
 */
#include "oled/NetworkOLEDPage.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/SafeFiles.h"
#include "util/SystemRoot.h"

// Below the media directory; a script outside this system applies them.
static const char* const INTERFACE_FILE = "config/interface.eth0";
static const char* const DNS_FILE = "config/dns";

// Four decimal octets of one to three digits, each at most 255.
static bool isDottedAddress(const std::string& text) {
    // The length and digit tests come before std::stoi, so it sees one to three digits and can
    // neither throw nor overflow. Leading zeros pass and are read as decimal. "10.0.0." fails on
    // its empty last octet, and "1.2.3.4.5" fails because it counts five.
    int octets = 0;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        std::string octet = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (octet.empty() || octet.size() > 3 || octet.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(octet) > 255)
            return false;
        octets++;
        if (end == std::string::npos)
            return octets == 4;
        start = end + 1;
    }
}

// What the outside script applies must never carry text of its own, so only
// an address (or nothing) read back from a file replaces what the page has.
static void takeAddress(std::string& field, const std::string& value, const std::string& key,
                        const std::string& source) {
    // An empty value clears the field, even one that already holds a live address; a malformed one
    // leaves the field as it was.
    if (value.empty() || isDottedAddress(value)) {
        field = value;
        return;
    }
    LogWarn(LOG_GENERAL, "Ignoring %s in %s: '%s' is no IPv4 address\n", key.c_str(), source.c_str(),
            ShortForLog(value).c_str());
}

// The lines of a file below the media directory, following no link; none
// when it is missing or refused.
static std::vector<std::string> mediaFileLines(const std::string& relative) {
    std::string text;
    if (!readBeneath(getNRPMediaDir(), relative, text)) {
        // A missing file is an ordinary state and stays silent; other failures are logged, and the
        // caller then sees no lines and keeps its values.
        if (errno != ENOENT)
            LogWarn(LOG_GENERAL, "Unable to read %s: %s\n", getNRPMediaDir("/" + relative).c_str(), strerror(errno));
        return {};
    }
    return split(text, '\n');
}

// A failed write is only logged: the page goes on showing the new values although the file does
// not hold them.
static void writeMediaFile(const std::string& relative, const std::string& bytes) {
    if (!replaceOwnedFile(getNRPMediaDir(), relative, bytes))
        LogWarn(LOG_GENERAL, "Unable to write %s\n", getNRPMediaDir("/" + relative).c_str());
}

// "10.0.0.5" as "010.000.000.005": three digits an octet, "000" for a missing one.
static std::string paddedAddress(const std::string& address) {
    std::vector<std::string> octets = split(address, '.');
    std::string padded;
    for (size_t i = 0; i < 4; i++) {
        std::string octet = i < octets.size() ? octets[i] : "000";
        // Octets that already have three digits get no zeros; the size test keeps the unsigned
        // subtraction from wrapping on longer ones.
        octet.insert(0, octet.size() < 3 ? 3 - octet.size() : 0, '0');
        padded += (i ? "." : "") + octet;
    }
    return padded;
}

// "192.168.001.010" as "192.168.1.10".
static std::string plainAddress(const std::string& padded) {
    std::vector<std::string> octets = split(padded, '.');
    std::string plain;
    for (size_t i = 0; i < 4; i++) {
        std::string octet = i < octets.size() ? octets[i] : "0";
        // For "000" no other digit is found, so the erase empties the octet and the next line puts
        // back a single "0".
        octet.erase(0, octet.find_first_not_of('0'));
        plain += (i ? "." : "") + (octet.empty() ? "0" : octet);
    }
    return plain;
}

// Ties a menu line to its field through a member pointer. buildItems goes from prefix to field,
// itemSelected from prefix to editor title, and setParameterIP from title back to field, so
// prefixes and titles must each stay unique.
struct NRPNetworkOLEDPage::AddressLine {
    const char* prefix;
    const char* title;
    std::string NRPNetworkOLEDPage::*field;
};

// In item order after the type line.
const NRPNetworkOLEDPage::AddressLine NRPNetworkOLEDPage::ADDRESS_LINES[5] = {
    { "IP", "IP Address", &NRPNetworkOLEDPage::address }, { "NM", "Netmask", &NRPNetworkOLEDPage::netmask },
    { "GW", "Gateway", &NRPNetworkOLEDPage::gateway },     { "D1", "DNS 1", &NRPNetworkOLEDPage::dns1 },
    { "D2", "DNS 2", &NRPNetworkOLEDPage::dns2 },
};

// The order sets the precedence: live values first, then the files over them. The resolver file is
// read only if the DNS file gave no first server.
NRPNetworkOLEDPage::NRPNetworkOLEDPage(OLEDPage* parent) : MenuOLEDPage("eth0", {}, parent) {
    char addressText[16] = "";
    char netmaskText[16] = "";
    char gatewayText[16] = "";
    GetInterfaceAddress("eth0", addressText, netmaskText, gatewayText);
    address = addressText;
    netmask = netmaskText;
    gateway = gatewayText;
    readInterfaceFile();
    readDnsFile();
    if (dns1.empty())
        readResolverFile();
    buildItems();
}

// Lines without a value and unknown keys, such as the INTERFACE line the page writes itself, are
// skipped. An unknown PROTO keeps the earlier value, which starts as dhcp.
void NRPNetworkOLEDPage::readInterfaceFile() {
    std::string source = getNRPMediaDir(std::string("/") + INTERFACE_FILE);
    for (const std::string& line : mediaFileLines(INTERFACE_FILE)) {
        std::vector<std::string> parts = splitWithQuotes(line, '=');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "PROTO") {
            if (parts[1] == "dhcp" || parts[1] == "static")
                proto = parts[1];
            else
                LogWarn(LOG_GENERAL, "Ignoring PROTO in %s: '%s' is neither dhcp nor static\n", source.c_str(),
                        ShortForLog(parts[1]).c_str());
        } else if (parts[0] == "ADDRESS") {
            takeAddress(address, parts[1], parts[0], source);
        } else if (parts[0] == "NETMASK") {
            takeAddress(netmask, parts[1], parts[0], source);
        } else if (parts[0] == "GATEWAY") {
            takeAddress(gateway, parts[1], parts[0], source);
        }
    }
}

void NRPNetworkOLEDPage::readDnsFile() {
    std::string source = getNRPMediaDir(std::string("/") + DNS_FILE);
    for (const std::string& line : mediaFileLines(DNS_FILE)) {
        std::vector<std::string> parts = splitWithQuotes(line, '=');
        if (parts.size() < 2 || (parts[0] != "DNS1" && parts[0] != "DNS2"))
            continue;
        // The page writes an empty server as two quotes, which the split keeps.
        std::string value = parts[1] == "\"\"" ? "" : parts[1];
        takeAddress(parts[0] == "DNS1" ? dns1 : dns2, value, parts[0], source);
    }
}

// Fills only empty fields, so a second server from the DNS file survives. A nameserver that is no
// IPv4 address is refused and leaves its field empty, which gives the next line a chance at it.
void NRPNetworkOLEDPage::readResolverFile() {
    std::string path = systemPath("/etc/resolv.conf");
    std::string text;
    if (!FileExists(path) || !ReadFileContents(path, text))
        return;
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> parts = split(line, ' ');
        if (parts.size() < 2 || parts[0] != "nameserver")
            continue;
        if (dns1.empty())
            takeAddress(dns1, parts[1], "nameserver", path);
        else if (dns2.empty())
            takeAddress(dns2, parts[1], "nameserver", path);
    }
}

// The type line must stay at index 0, because itemSelected rewrites lines[0] in place.
void NRPNetworkOLEDPage::buildItems() {
    lines = { proto == "dhcp" ? "Type: DHCP" : "Type: Static" };
    for (const AddressLine& line : ADDRESS_LINES)
        lines.push_back(std::string(line.prefix) + ":" + this->*line.field);
}

bool NRPNetworkOLEDPage::doAction(const std::string& action) {
    // With DHCP the type line is the only one that can be changed.
    if (proto == "dhcp" && action != "Enter" && action != "Back")
        return true;
    // Set before the base class switches to the parent, since that switch deletes this page.
    // Afterwards only a constant is returned and no member is touched.
    if (action == "Back" && parent)
        autoDelete = true;
    MenuOLEDPage::doAction(action);
    return true;
}

void NRPNetworkOLEDPage::itemSelected(const std::string& item) {
    if (item == "Type: Static" || item == "Type: DHCP") {
        // The item names the type shown, so choosing it switches to the other one. The address
        // fields stay in memory under DHCP and are written again on a switch back to static.
        proto = item == "Type: Static" ? "dhcp" : "static";
        writeSettings();
        lines[0] = proto == "dhcp" ? "Type: DHCP" : "Type: Static";
        selected = 0;
        display();
        return;
    }
    size_t colon = item.find(':');
    std::string prefix = item.substr(0, colon);
    std::string current = colon == std::string::npos ? "" : item.substr(colon + 1);
    std::string editorTitle;
    for (const AddressLine& line : ADDRESS_LINES) {
        if (prefix == line.prefix)
            editorTitle = line.title;
    }
    auto* editor = new EditIPOLEDPage(editorTitle, current, this);
    editor->autoDelete = true;
    SetCurrentPage(editor);
}

void NRPNetworkOLEDPage::setParameterIP(const std::string& title, const std::string& value) {
    std::string plain = plainAddress(value);
    if (!isDottedAddress(plain)) {
        LogWarn(LOG_GENERAL, "Not storing %s: '%s' is no IPv4 address\n", title.c_str(), ShortForLog(value).c_str());
        return;
    }
    for (const AddressLine& line : ADDRESS_LINES) {
        if (title == line.title)
            this->*line.field = plain;
    }
    buildItems();
    writeSettings();
}

void NRPNetworkOLEDPage::writeSettings() {
    std::string interfaceText = "INTERFACE=eth0\nPROTO=" + proto + "\n";
    // Under DHCP the addresses are left out of the file, while the DNS servers are written for
    // both types, in quotes even when empty.
    if (proto == "static")
        interfaceText += "ADDRESS=" + address + "\nNETMASK=" + netmask + "\nGATEWAY=" + gateway + "\n";
    writeMediaFile(INTERFACE_FILE, interfaceText);
    writeMediaFile(DNS_FILE, "DNS1=\"" + dns1 + "\"\nDNS2=\"" + dns2 + "\"\n");
}

EditIPOLEDPage::EditIPOLEDPage(const std::string& title, const std::string& value, NRPNetworkOLEDPage* networkPage)
    : TitledOLEDPage(title), value(paddedAddress(value)), networkPage(networkPage) {}

void EditIPOLEDPage::displaying() {
    if (oledForcedOff)
        return;
    clearDisplay();
    int top = displayTitle();
    // Characters are six pixels wide and the text starts at 10, so cursor 4 puts the arrows at 33,
    // around the character at 34.
    int x = 9 + 6 * cursor;
    fillTriangle(x, top + 7, x + 3, top + 3, x + 6, top + 7);
    printString(10, top + 10, value);
    fillTriangle(x, top + 20, x + 3, top + 24, x + 6, top + 20);
    flushDisplay();
}

// Dots sit at 3, 7 and 11, so a step onto one goes on in the same direction: 2 goes to 4, and 4
// back to 2. Callers keep the result within 0 to 14.
void EditIPOLEDPage::moveCursor(int step) {
    cursor += step;
    if (cursor % 4 == 3)
        cursor += step;
}

bool EditIPOLEDPage::doAction(const std::string& action) {
    if (action == "Up" || action == "Down" || action == "Test/Down") {
        char& digit = value[cursor];
        // Adding 9 modulo 10 steps down without going negative: 0 becomes 9. No carry reaches the
        // neighbouring digits.
        digit = char('0' + (digit - '0' + (action == "Up" ? 1 : 9)) % 10);
    } else if (action == "Enter" && cursor < 14) {
        moveCursor(1);
    } else if (action == "Enter") {
        for (int octet = 0; octet < 4; octet++) {
            if (std::stoi(value.substr(octet * 4, 3)) > 255) {
                // Nothing is stored until every octet is one: the cursor
                // waits on the last digit of the first that is not.
                LogWarn(LOG_GENERAL, "%s %s is no IPv4 address\n", title.c_str(), value.c_str());
                cursor = octet * 4 + 2;
                displaying();
                return true;
            }
        }
        networkPage->setParameterIP(title, value);
        // Deletes this editor: nothing of it is used afterwards.
        SetCurrentPage(networkPage);
        return true;
    } else if (action == "Back" && cursor == 0) {
        // Leaves without storing. The switch deletes this editor, so the method returns at once
        // and does not reach the redraw below.
        SetCurrentPage(networkPage);
        return true;
    } else if (action == "Back") {
        moveCursor(-1);
    } else {
        return true;
    }
    displaying();
    return true;
}
