#pragma once
// A fixture with a web server of the test's own on 127.0.0.1 inside a
// private network namespace, answering "200 OK" with "fine" until told
// otherwise.

#include <signal.h>

#include "log.h"
#include "support/TestHttpServer.h"
#include "support/TestNetNamespace.h"

template <class Base>
class LocalServerTest : public DirectHttpTest<NetNamespaceTest<Base>> {
protected:
    // `logger`, when given, writes its debug lines while the test runs.
    explicit LocalServerTest(NRPLoggerInstance* logger = nullptr) : debugLogger(logger) {}

    void SetUp() override {
        NetNamespaceTest<Base>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        // The server writes to clients that may hang up first.
        previousPipeAction = signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(server.start());
        server.setReply("200 OK", "fine");
        if (debugLogger) {
            savedLevel = debugLogger->level;
            debugLogger->level = LOG_LEVEL_DEBUG;
        }
    }
    void TearDown() override {
        if (debugLogger)
            debugLogger->level = savedLevel;
        signal(SIGPIPE, previousPipeAction);
        NetNamespaceTest<Base>::TearDown();
    }

    TestHttpServer server;

private:
    NRPLoggerInstance* debugLogger;
    int savedLevel = LOG_LEVEL_INFO;
    sighandler_t previousPipeAction = SIG_DFL;
};
