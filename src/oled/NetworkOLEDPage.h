#pragma once
// The wired interface's settings on the front panel: a page that shows them
// and writes the two files a script outside this system applies, and an
// editor that changes one dotted address digit by digit.

#include <string>

#include "oled/OLEDPages.h"

class NRPNetworkOLEDPage : public MenuOLEDPage {
public:
    explicit NRPNetworkOLEDPage(OLEDPage* parent);

    bool doAction(const std::string& action) override;
    void itemSelected(const std::string& item) override;

    // Stores the address the editor titled `title` ("IP Address", "Netmask",
    // "Gateway", "DNS 1" or "DNS 2") returns, and writes the files.
    void setParameterIP(const std::string& title, const std::string& value);
    void writeSettings();

private:
    // One address line: its prefix, the editor's title and the field it shows.
    struct AddressLine;
    static const AddressLine ADDRESS_LINES[5];

    void readInterfaceFile();
    void readDnsFile();
    void readResolverFile();
    void buildItems();

    std::string proto = "dhcp";
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
};

class EditIPOLEDPage : public TitledOLEDPage {
public:
    // `value` is a dotted address or empty; `networkPage` receives the result.
    EditIPOLEDPage(const std::string& title, const std::string& value, NRPNetworkOLEDPage* networkPage);

    void displaying() override;
    bool doAction(const std::string& action) override;

private:
    void moveCursor(int step);

    // Four octets of three digits joined by dots: always 15 characters.
    std::string value;
    // The digit being changed: 0-14, never on a dot.
    int cursor = 0;
    NRPNetworkOLEDPage* networkPage;
};
