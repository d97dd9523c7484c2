// A capture window with sample traffic, for pictures of the window.
#pragma once

#include <QApplication>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <string>

#include "BytescopeTestSupport.h"
#include "StreamMonitorController.h"

namespace tarvelle::test {

inline Data text(const std::string& s) { return Data(s.begin(), s.end()); }

// Three streams of one rule; the first, an HTTP exchange, is selected.
inline std::unique_ptr<bytescope::StreamMonitorController> sampleCaptureWindow() {
    auto c = std::make_unique<bytescope::StreamMonitorController>(0x2a51c3);
    c->window()->resize(820, 460);
    c->addData(*packet(0x2a51c3, text("GET /index.html HTTP/1.1\r\nHost: example.org\r\nUser-Agent: curl/7.88.1\r\n"
                                      "Accept: */*\r\n\r\n"),
                       0x5DB8D822, 80, PcktDirection::kOut));
    c->addData(*packet(0x2a51c3, text("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
                                      "Content-Length: 1256\r\n\r\n<!doctype html>\n<html>"),
                       0x5DB8D822, 80, PcktDirection::kIn));
    c->addData(*packet(0x2a51c3, bytes(48, 0xe0), 0xC0000201, 443, PcktDirection::kOut));
    const Data dnsQuery = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 'e', 'x',
                           'a',  'm',  'p',  'l',  'e',  0x03, 'o',  'r',  'g',  0x00, 0x00, 0x01, 0x00, 0x01};
    c->addData(*packet(0x2a51c3, dnsQuery, 0x09090909, 53, PcktDirection::kOut));
    c->window()->findChild<QTableView*>("mSocketTbl")->selectRow(0);
    QApplication::processEvents();
    return c;
}

// The sample window as one widget that its caller owns (the pictures
// program deletes what it renders). The controller goes first, taking its
// window with it, before the frame deletes its children.
class SampleCaptureWindowScreen : public QWidget {
public:
    SampleCaptureWindowScreen() : mController(sampleCaptureWindow()) {
        QWidget* window = mController->window();
        const QSize size = window->size();
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        window->setParent(this);
        layout->addWidget(window);
        setWindowTitle(window->windowTitle());
        resize(size);
    }
    bytescope::StreamMonitorController& controller() { return *mController; }

private:
    std::unique_ptr<bytescope::StreamMonitorController> mController;
};

}  // namespace tarvelle::test
