// SPDX-License-Identifier: MIT
#include "port_by_name.h"

#include "net/network_port.h"

namespace vorn {
namespace {

// Presents one serial port to the caller and passes the calls on to one of two real ones, the
// platform's or a network port. BuildDevicePath() chooses by the name, and m_chosen holds the
// choice for the calls that follow, so the name has to be given before OpenExclusive(). The two
// are separate objects and choosing the other closes nothing, so an open port must be closed
// before a name of the other kind is given.
class CPortByName final : public CSerialPort {
public:
    CString BuildDevicePath(const CString& portName) override {
        if (IsNetworkAddress(portName)) {
            // Made at the first network address and kept for later ones, so a caller that names
            // only serial ports never creates it.
            if (!m_network) {
                m_network = CreateNetworkPort();
            }
            m_chosen = m_network.get();
        } else {
            m_chosen = m_serial.get();
        }
        return m_chosen->BuildDevicePath(portName);
    }

    bool OpenExclusive() override { return m_chosen->OpenExclusive(); }
    bool HasHandle() const override { return m_chosen->HasHandle(); }
    bool ClosePort() override { return m_chosen->ClosePort(); }
    bool SetTransferTimeouts() override { return m_chosen->SetTransferTimeouts(); }
    void CreateIoEvents() override { m_chosen->CreateIoEvents(); }
    bool HasIoEvents() const override { return m_chosen->HasIoEvents(); }
    void ReleaseIoEvents() override { m_chosen->ReleaseIoEvents(); }
    bool ReadLineSettings() override { return m_chosen->ReadLineSettings(); }
    void SetBaudAndDataBits(uint32_t baud, uint32_t dataBits) override {
        m_chosen->SetBaudAndDataBits(baud, dataBits);
    }
    bool WriteLineSettings() override { return m_chosen->WriteLineSettings(); }
    bool SetQueueSizes(uint32_t inputBytes, uint32_t outputBytes) override {
        return m_chosen->SetQueueSizes(inputBytes, outputBytes);
    }
    uint32_t Purge() override { return m_chosen->Purge(); }
    bool BytesWaiting(uint32_t& count) override { return m_chosen->BytesWaiting(count); }
    IoOutcome Write(const uint8_t* data, uint32_t length, uint32_t waitMs) override {
        return m_chosen->Write(data, length, waitMs);
    }
    IoOutcome Read(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        return m_chosen->Read(buffer, length, waitMs);
    }
    bool WaitForInput(uint32_t limitMicroseconds, uint32_t& waitedMicroseconds) override {
        return m_chosen->WaitForInput(limitMicroseconds, waitedMicroseconds);
    }
    void PreferLowLatency(bool on) override { m_chosen->PreferLowLatency(on); }
    uint32_t TailWindowMicroseconds() override { return m_chosen->TailWindowMicroseconds(); }
    void Sleep(uint32_t milliseconds) override { m_chosen->Sleep(milliseconds); }
    const CClock& Clock() const override { return m_chosen->Clock(); }
    // Asks the port chosen now: after a switch, an error of the other port is no longer seen here.
    uint32_t LastSystemError() const override { return m_chosen->LastSystemError(); }
    bool DescribeSystemError(uint32_t error, CString& text) override {
        return m_chosen->DescribeSystemError(error, text);
    }

private:
    std::unique_ptr<CSerialPort> m_serial = CreatePlatformSerialPort();
    std::unique_ptr<CSerialPort> m_network;
    // Does not own the port. It must stay declared after m_serial, because members are initialised
    // in order of declaration; starting at the serial port gives calls a target before any name is
    // given.
    CSerialPort* m_chosen = m_serial.get();
};

}  // namespace

std::unique_ptr<CSerialPort> CreatePortByName() {
    return std::make_unique<CPortByName>();
}

}  // namespace vorn
