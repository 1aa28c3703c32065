#pragma once
// Tells what lighting controller or player answers at an address from its
// front web page and at most one further request to it, so controllers that
// do not speak MultiSync still appear among the known systems.

#include <memory>
#include <string>

class NetworkController {
public:
    explicit NetworkController(const std::string& address);

    // Runs the detectors on `page` in order; the first that recognises the
    // device gives the record, null when none does. Blocks on the follow-up
    // request of a detector whose marker matched (5 s at most).
    static std::unique_ptr<NetworkController> DetectControllerViaHTML(const std::string& address,
                                                                      const std::string& page);

    void DumpControllerInfo();

    std::string ip;
    std::string hostname;
    std::string vendor = "Unknown";
    std::string vendorURL = "Unknown";
    int typeId = 0;
    std::string typeStr = "Unknown";
    std::string ranges = "0-0";
    std::string firmwareVersion = "Unknown";
    std::string uuid = "Unknown";
    unsigned int majorVersion = 0;
    unsigned int minorVersion = 0;
    int systemMode = 2;
    bool multisync = false;

private:
    // Each returns true when it recognised the device. One that gives up
    // part way leaves what it set; the next detector overwrites only its own
    // fields.
    bool DetectNRP(const std::string& address, const std::string& page);
    bool DetectTarvelController(const std::string& address, const std::string& page);
    bool DetectSanDevicesController(const std::string& address, const std::string& page);
    bool DetectESPixelStickController(const std::string& address, const std::string& page);
    bool DetectAlphaPixController(const std::string& address, const std::string& page);
    bool DetectHinksPixController(const std::string& address, const std::string& page);
    bool DetectDIYLEDExpressController(const std::string& address, const std::string& page);
    bool DetectWLEDController(const std::string& address, const std::string& page);

    // Major from the leading number of firmwareVersion, minor from the
    // number after its first ".".
    void SetVersionNumbers();
};
