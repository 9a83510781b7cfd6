// The protocol decoder: packet store, filters, classification, transactions, transfers, details.
#pragma once

#include "capturestore.h"
#include "detailblock.h"
#include "devicetable.h"
#include "heldpackets.h"
#include "classregistry.h"
#include "packetstore.h"
#include "parseresult.h"
#include "recordemitter.h"
#include "rowformat.h"
#include "rowrecords.h"
#include "transactiontracker.h"
#include "transferstate.h"
#include "usbrecords.h"

#include <QObject>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One line of a detail block; each string is a StyledText.
struct ParseParam {
    std::string field;
    std::string value;
    std::string description;
};
// A detail block: its title and lines, and the store position of the first packet of the
// request it belongs to (-1 when not known).
struct ParseEntry {
    ParseEntry() = default;
    ParseEntry(std::string title, std::vector<ParseParam> lines, int firstOfRequest = -1)
        : first(std::move(title)), second(std::move(lines)), firstPacket(firstOfRequest)
    {}
    std::string first;               // title
    std::vector<ParseParam> second;  // lines
    int firstPacket = -1;
};
using ParseQueue = std::deque<ParseEntry>;

// Writes the hex dump of len bytes ("2D 05 E8") into out and returns out. The caller provides
// at least 3 * len bytes (one byte when len is below 1). At most kMaxHexDumpBytes bytes are
// shown, so a 4096-byte buffer always holds the dump.
char* to_hex(const unsigned char* data, int len, char* out);

// The text of a string descriptor as its detail block shows it: every code unit that arrived
// within its bLength, control characters as visible escapes ("\n", "\x1b").
std::string stringDescriptorText(const StringDescriptor& desc);
// The same from the descriptor's bytes, of which received arrived.
std::string stringDescriptorText(const uint8_t* bytes, size_t received);
// The bytes of a descriptor whose fields are shown and taken: those that arrived, none past
// its bLength, its two header bytes always.
size_t descriptorBytesShown(uint8_t bLength, size_t received);
// A standard endpoint descriptor; the audio class's have two fields more (the record's 9).
constexpr size_t kStandardEndpointLength = 7;

// Text of a time value in nanoseconds: "%.2f ns", "%.2f us" or "%.2f ms".
std::string timeText(uint64_t ns);
// The same with the transaction and transfer header formats (" %.2f ns   " ...).
std::string timeHeaderText(uint64_t ns);
// Both written into a caller's buffer (64 bytes hold any value); return buf.
char* timeText(uint64_t ns, char* buf, size_t size);
char* timeHeaderText(uint64_t ns, char* buf, size_t size);

class dataParse : public QObject
{
    Q_OBJECT

public:
    explicit dataParse(QObject* parent = nullptr);
    ~dataParse() override;

    // Restarts the record numbering under feed, a number that differs from the feed of the
    // decoder this one takes over from (its owner counts them; 1 when made).
    void startFeed(uint64_t feed);
    // Bytes this decoder holds beyond the packet store that grow with a capture: held-back
    // packets and the side store's copies. Also added to *account (any thread reads it) when
    // one is given; the decoder takes its share out of it when destroyed.
    uint64_t bytesHeld() const { return publishedBytes; }
    void accountBytesTo(std::atomic<uint64_t>* account);

    // ---- pre-package store: packets held back until their handshake ----
    // A transaction whose handshake never comes is released by the next token; held packets
    // are released at the latest when kMaxHeldPackets are held or the oldest is kMaxHeldNs
    // older than the packet passed in.
    static constexpr size_t kMaxHeldPackets = 8;
    static constexpr uint64_t kMaxHeldNs = 1000000;
    int PrePackageSave(const unsigned char* data, int len, unsigned long timestamp, uint32_t position = kNoPosition);
    int PrePackageGetSize() const;
    int PrePackageGetData(unsigned char* buf, int* len, unsigned long* timestamp);
    // Takes the oldest held-back packet and decodes it; the result has ParseResult::PassAgain
    // set while more remain held back. Returns 0 when nothing is held back.
    unsigned char PrePackageRelease();

    uint32_t get_package_count() const { return lastInfo.index; }
    void data_param_clear();

    // ---- endpoint table ----
    int savePointInfo(PointInfo* info);
    int getPointInfo(int address, int endpoint, PointInfo* out);
    // The entry of one direction (8 IN, 0 OUT).
    int getPointInfo(int address, int endpoint, int direction, PointInfo* out);

    // ---- classification and packet rows ----
    static unsigned char isToken(const unsigned char* p, int len);
    static unsigned char isData(const unsigned char* p, int len);
    static unsigned char isHandshake(const unsigned char* p, int len);
    void tokenToTable(const PackageToken& token);
    void dataToTable(const PackageData& data);
    void handShakeToTable(const PackageHandShake& handShake);

    // ---- dispatch and transactions ----
    // position is the packet's 0-based place in the packet store, kNoPosition when it is in
    // none.
    unsigned char PackageParse(const unsigned char* data, int len, unsigned long timestamp,
                               uint32_t position = kNoPosition);
    unsigned char assertTrans();
    // Opens the transaction record of a SETUP, IN, OUT, PING or SPLIT token.
    void transactionStartProc(PackageToken* token);

    // ---- display filters ----
    void PackageSetMask(unsigned char mask);
    void PackageClearMask(unsigned char mask);
    void PackageSetAddr(unsigned char addr, unsigned char point);
    bool FilterAddrPackage(const unsigned char* p, int len, unsigned long timestamp);
    bool FilterTokenPackage(const unsigned char* p, int len, unsigned long timestamp);
    bool FilterHandShakePackage(const unsigned char* p, int len, unsigned long timestamp);
    bool FilterPackage(const unsigned char* p, int len, unsigned long timestamp);
    uint16_t filterMaskValue() const { return filterMask; }
    uint8_t filterAddrValue() const { return filterAddr; }
    uint8_t filterEndpointValue() const { return filterEndpoint; }

    // ---- transfers and control data ----
    // Transfers are kept per device endpoint; the one whose transaction is on the bus is the
    // active one: its state is in transferHead, transfer, setupData and the controlData fields.
    void startTransferToTable(const TransferHead& transfer);
    // result: TransferResult::ByStage (Success when complete, else Failed) or Incomplete.
    void endTransferToTable(const TransferHead& transfer, uint8_t result);
    // The data-packet part of transfer tracking, run inside dataToTable.
    void transferDataProc(const PackageData& data);
    // Sets the stage in transferHead and transfer together; the two always agree.
    void setTransferStage(uint8_t stage);
    // Whether the data stage of a descriptor request for this descriptor type (the high
    // byte of wValue) is walked and decoded descriptor by descriptor.
    static bool walksDescriptorType(uint8_t type);
    // The open transfers, oldest first.
    const std::vector<OpenTransfer>& openTransfers() const { return transfers; }
    // The end of a capture: closes the open transaction and ends every open transfer, those
    // not complete as "Incomplete". Held-back packets are the caller's to release first.
    unsigned char finishCapture();

    // ---- standard requests and descriptors ----
    void SetupDataPackageProc(SetupDataPackage* setup);
    // Name of a standard request code; "" when the code has none.
    static const char* requestName(uint8_t bRequest);
    // Name of a request by its type: a standard one (and one of the reserved type 3) by the
    // standard table, a class one by the table of class cls ("Class Request" without one),
    // a vendor one "Vendor Request". "" for a standard code without a name.
    static const char* requestName(uint8_t bmRequestType, uint8_t bRequest, const ClassCode& cls);
    static const char* requestName(const SetupDataPackage& setup, const ClassCode& cls)
    {
        return requestName(setup.bmRequestType, setup.bRequest, cls);
    }
    // The same, with the class that the device table gives for the last token's address.
    const char* requestNameOf(const SetupDataPackage& setup) const;
    // Whether request setup (sent to a device or interface of cls) asks for a descriptor, its
    // wValue naming the descriptor's type and index.
    static bool requestsDescriptor(const SetupDataPackage& setup, const ClassCode& cls);
    void DeviceDescriptorProc(DeviceDescriptor* desc);
    void ConfigDescriptorProc(ConfigDescriptor* desc);
    void InterfaceDescriptorProc(InterfaceDescriptor* desc);
    void EndpointDescriptorPro(EndpointDescriptor* desc);
    void StringDescriptorProc(StringDescriptor* desc);
    // The same for a descriptor of which received bytes arrived: only the fields within those
    // bytes and its bLength, then "(N of M bytes received)" when fewer arrived than it declares
    // or than its standard form holds. The configuration block also serves the other-speed one.
    void DeviceDescriptorProc(DeviceDescriptor* desc, size_t received);
    void ConfigDescriptorProc(ConfigDescriptor* desc, size_t received, const char* name = "Config Descriptor");
    void InterfaceDescriptorProc(InterfaceDescriptor* desc, size_t received);
    void EndpointDescriptorPro(EndpointDescriptor* desc, size_t received);
    // A string descriptor from its bytes: every unit that arrived, past the record's 62 too.
    void StringDescriptorProc(const uint8_t* bytes, size_t received);

    // ---- detail rows ----
    void imageParseParamPush(const char* field, const char* value, const char* description);
    // The "Field / Value / Description" line that opens every detail block.
    void imageParseHeaderPush();
    void imageParseInfoPush(const char* title);
    void imageParsePush();
    // Pushes a whole block built elsewhere: the header line, its lines, its title; closed.
    void pushDetailBlock(const DetailBlock& block);
    ParseQueue& getImageParseValue() { return parseQueue; }

    // ---- row records ----
    // The decoder writes no text: each row it produces is a RowRecord, formatted only when a
    // view shows it. The packet view's rows follow from the packet records; the transfers
    // view's rows are placed by the tree operations.
    // Records made since the last takeRecords; the first has number recordBase().
    std::vector<RowRecord>& pendingRecords() { return emitter.pending(); }
    uint32_t recordBase() const { return emitter.base(); }
    // Hands out the pending records (their numbers stay valid for the queues).
    void takeRecords(std::vector<RowRecord>& out) { emitter.take(out); }
    // Bytes that rows refer to but that are in no packet store (packets passed in without a
    // position, collected control data).
    const std::shared_ptr<PacketStore>& sideStore() const { return emitter.side(); }
    // Changes whenever record numbering starts again (a new decoder, a replay's reset).
    uint64_t feedId() const { return emitter.feed(); }
    // The transfers view's operations, which name the blocks they go to.
    TreeOps& treeOps() { return emitter.tree(); }
    // Empties the pending records, the tree operations and the detail block queue.
    void clearRowQueues();

    // ---- decoder state (public so that tests and tools can inspect it) ----
    PackageInfo lastInfo;
    PackageToken token;
    PackageData data;
    PackageHandShake handShake;
    SetupDataPackage setupData;
    uint16_t descriptorHead;
    DeviceDescriptor deviceDescriptor;
    ConfigDescriptor configDescriptor;
    StringDescriptor stringDescriptor;
    InterfaceDescriptor interfaceDescriptor;
    EndpointDescriptor endpointDescriptor;
    TransactionHead transactionHead;
    TransactionData transaction;
    PointInfo pointInfo[128];
    int pointInfoCount;
    TransferHead transferHead;
    TransfersData transfer;
    uint8_t trackFlags;  // TrackFlag bits
    uint16_t controlDataExpected;
    uint16_t controlDataLength;
    // The most a transfer collects; bytes beyond are counted, not kept.
    static constexpr uint32_t kMaxTransferData = 0xFFFF;
    std::unique_ptr<uint8_t[]> controlData;  // 1 048 576 bytes
    static constexpr int kControlDataSize = 1048576;
    // PID of the 1-byte packet that released the packet being decoded, 0 when the packet
    // was decoded as passed in (or released by a SOF or on request). Data released by a
    // NAK, STALL or ERR was refused by its receiver and takes no part in the transfer.
    uint8_t releasedBy;
    // What the descriptors said about each device address.
    DeviceTable devices;
    // What the class decoders keep while decoding (a HID report descriptor's layout, ...).
    ClassStates classStates;

private:
    // The SOFs seen so far tell the bus speed: a frame number repeated (microframes) is
    // high speed, a run of increasing ones full speed.
    void observeSof(const unsigned char* p, int len);
    // A SPLIT token names its hub and port; the token after it, the device behind them.
    void observeSplit(const PackageToken& t);
    int lastSofFrame = -1;
    int sofIncrements = 0;
    bool splitPending = false;
    PackageToken lastSplit{};

    void resetDecodingState();
    // Whether the held-back packets must be decoded before a packet with this PID and time
    // value is held back in turn.
    bool releasesHeld(uint8_t pid, unsigned long timestamp) const;
    // Brings bytesHeld() and this decoder's share of the account up to date.
    void publishBytes();
    uint64_t heldBytes = 0;       // bytes of the held-back packets
    uint64_t publishedBytes = 0;  // bytesHeld(), as last added to the account
    std::atomic<uint64_t>* byteAccount = nullptr;
    // The record of the packet being decoded.
    void emitPacket(const unsigned char* p, int len, unsigned long timestamp, uint32_t number, uint8_t lastToken,
                    uint8_t flags);
    // The rows of a complete transfer's collected data (packet: the data packet being decoded;
    // onlyPacket: what was collected is that packet's whole payload, copied as it came).
    void emitCompletion(const PackageData& packet, bool onlyPacket);

public:
    // The transfer rows of the SETUP data stage just decoded (setupData, token).
    void emitSetupRequest();

private:
    // Takes the oldest held-back packet out of the store and decodes it; by is the PID of
    // the 1-byte packet that released it (0 for a SOF or a release on request).
    unsigned char releaseOldest(uint8_t by);
    // Classifies, records and tracks one packet; r holds the result bits set so far.
    unsigned char decodePacket(const unsigned char* p, int len, unsigned long timestamp, unsigned char r);
    // Close the open transaction (its end rows, and the end of a transfer it completed or
    // failed) or a transfer; return the result bits.
    unsigned char closeTransaction(uint32_t endIndex);
    unsigned char endTransfer(int index, uint32_t endIndex, uint8_t result);
    // A token: ends the transaction on the bus, starts its own, finds its transfer, as the
    // transaction tracker says.
    unsigned char tokenArrived();
    unsigned char openTransaction(uint8_t pid);
    // The token of the split transaction waiting for it (a complete split may go on in the
    // one a NYET left waiting).
    unsigned char joinSplit(uint8_t pid);
    // The transaction's start row and block once its token is known, under its transfer.
    unsigned char placeTransaction();
    // The transfer of the transaction being placed: joined, started, or none.
    unsigned char attachTransfer();
    int findTransfer(uint8_t address, uint8_t endpoint, bool control, uint8_t direction) const;
    int transferIndex(uint32_t key) const;
    unsigned char startTransfer(uint8_t type, uint8_t direction, int maxPacketSize);
    // Makes transfer index (-1: none) the active one, keeping the other's state in its entry.
    void activate(int index);
    OpenTransfer* activeOpenTransfer() { return activeTransfer >= 0 ? &transfers[size_t(activeTransfer)] : nullptr; }
    // Where a packet record's transfers-view rows go (its transaction's block and
    // value line, or the top level when it belongs to none).
    void placePacket(uint32_t id, const RowRecord& r);
    void placeWaiting(std::vector<uint32_t>& waiting, uint32_t parent);
    void treeAdd(ViewOp op, uint32_t key, uint32_t parent, const RowPart* parts, uint32_t n, bool close = false);
    // The transfer value line takes the record just made.
    void addTransferValue();
    // Emptied vectors kept for reuse: value lines come and go with every transaction, and
    // reusing their storage saves an allocation and a free each time.
    std::vector<RowPart> reusedParts();
    void recycle(std::vector<RowPart>& parts);
    std::vector<std::vector<RowPart>> spareParts;

    HeldPackets prePackages;  // oldest first
    // Store position of the packet being decoded, and of the token that started the transfer.
    uint32_t position = kNoPosition;
    uint32_t transferStartPosition = kNoPosition;

    // Whether a transaction is open and of which kind; the filters' waits for a token.
    txn::Tracker tracker;
    OpenTransaction cur;
    // Complete-split transactions answered NYET, waiting for the complete split that retries them.
    std::vector<OpenTransaction> parkedSplits;
    std::vector<OpenTransfer> transfers;
    int activeTransfer = -1;
    // The records made so far, their queues and the transfers view's operations.
    RecordEmitter emitter;

    uint16_t filterMask;
    uint8_t filterAddr;
    uint8_t filterEndpoint;

    std::string parseTitle;
    std::vector<ParseParam> parseList;
    ParseQueue parseQueue;
};
