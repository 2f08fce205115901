/*
 * Checks the frame encoder and decoder against each other and against frames laid out by hand. The
 * round trip and prefix tests use encode, while the others use frameOf, which can build frames
 * that encode would not. Its check value comes straight from zlib, so a mistake in the shared byte
 * helpers can't hide by being made on both sides.
 */
#include <pinwire/Frame.h>

#include <gtest/gtest.h>
#include <zlib.h>

using namespace pinwire;

namespace {

// Lays out a frame byte by byte with any version, type and payload. The check value is right
// unless fixCrc is false, which writes zero instead; without a right one, decode would stop there
// and not reach the field checks.
std::vector<uint8_t> frameOf(uint8_t version, uint8_t type, const std::vector<uint8_t>& payload, bool fixCrc = true)
{
    std::vector<uint8_t> f;
    // Six header bytes and four of check value.
    f.reserve(payload.size() + 10);
    for (uint8_t b : {uint8_t('P'), uint8_t('W'), version, type, uint8_t(payload.size() >> 8), uint8_t(payload.size())})
        f.push_back(b);
    for (uint8_t b : payload)
        f.push_back(b);
    uint32_t crc = fixCrc ? static_cast<uint32_t>(crc32(0, f.data() + 2, static_cast<uInt>(f.size() - 2))) : 0;
    for (int shift : {24, 16, 8, 0})
        f.push_back(uint8_t(crc >> shift));
    return f;
}

TEST(Frame, RoundTripsRequestAndResponse)
{
    const Request request{7, 26, "40000013"};
    const auto bytes = encode(request);
    ASSERT_TRUE(bytes);
    const auto d = decode(*bytes);
    ASSERT_EQ(d.status, DecodeStatus::Ok) << d.reason;
    EXPECT_EQ(d.consumed, bytes->size());
    EXPECT_EQ(d.message.type, MessageType::Request);
    EXPECT_EQ(d.message.request, request);

    // The Cyrillic text takes two bytes a letter, so this also shows that field sizes count bytes
    // and not characters.
    const Response response{7, 0, "ОДОБРЕНО", 7, "SHOP\r\nLINE 2"};
    auto r = encode(response);
    ASSERT_TRUE(r);
    r->push_back(0xAA); // the start of the next frame stays unread
    const auto dr = decode(*r);
    ASSERT_EQ(dr.status, DecodeStatus::Ok);
    EXPECT_EQ(dr.consumed, r->size() - 1);
    EXPECT_EQ(dr.message.response, response);

    // The text is exactly as long as the limit, so it passes the check on a single text; its field
    // header and the other fields push the payload over, which frame() has to notice.
    EXPECT_FALSE(encode(Response{1, 0, std::string(kMaxPayload, 'x'), 0, ""})) << "payload over the limit";
}

// Cuts a good frame at each length from 0 to one byte short. None may be refused, since the caller
// would then drop a frame that is still arriving.
TEST(Frame, EveryPrefixOfAFrameNeedsMore)
{
    const auto bytes = *encode(Request{1, 26, "1"});
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode(std::span(bytes.data(), n)).status, DecodeStatus::NeedMore) << n;
}

TEST(Frame, RefusesMalformedFrames)
{
    // A complete field: the tag, the size 4 in two bytes, then 26 as a 32-bit number.
    const std::vector<uint8_t> op = {TagOperationCode, 0, 4, 0, 0, 0, 26};
    // Apart from the check value case, the frames from frameOf carry a right check value, so each
    // reaches the check it is meant for. The bare byte lists are shorter than a frame and must be
    // refused early: 0x1001 announces 4097 bytes, and the header alone is enough to turn it down.
    // Some frames also lack required fields, but a malformed field is reported before those are
    // looked for.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        DecodeStatus status;
        const char* reason;
    } cases[] = {
        {"garbage", {'G', 'E', 'T', ' '}, DecodeStatus::Malformed, "bad magic"},
        {"bad magic second byte", {'P', 'X'}, DecodeStatus::Malformed, "bad magic"},
        {"version 1", frameOf(1, 1, op), DecodeStatus::Malformed, "version 1 (this side speaks version 2)"},
        {"unknown type", frameOf(2, 9, op), DecodeStatus::Malformed, "message type 9"},
        {"announced too long", {'P', 'W', 2, 2, 0x10, 0x01}, DecodeStatus::TooLarge, "exceeds the limit"},
        {"check value", frameOf(2, 1, op, false), DecodeStatus::Malformed, "check value"},
        {"truncated field header", frameOf(2, 1, {TagOperationCode, 0}), DecodeStatus::Malformed, "truncated"},
        {"field past end", frameOf(2, 1, {TagTerminalId, 0, 9, '1'}), DecodeStatus::Malformed, "past the end"},
        {"integer of 3 bytes", frameOf(2, 1, {TagOperationCode, 0, 3, 0, 0, 26}), DecodeStatus::Malformed,
         "bad field 0x01"},
        {"bad UTF-8", frameOf(2, 2, {TagTextResponse, 0, 2, 0xC3, 0x28}), DecodeStatus::Malformed, "bad field 0x11"},
        {"overlong UTF-8", frameOf(2, 2, {TagTextResponse, 0, 2, 0xC0, 0xAF}), DecodeStatus::Malformed,
         "bad field 0x11"},
        {"cut UTF-8", frameOf(2, 2, {TagReceiptData, 0, 1, 0xE2}), DecodeStatus::Malformed, "bad field 0x13"},
        {"surrogate in UTF-8", frameOf(2, 2, {TagReceiptData, 0, 3, 0xED, 0xA0, 0x80}), DecodeStatus::Malformed,
         "bad field 0x13"},
        {"response field in request", frameOf(2, 1, {TagStatus, 0, 4, 0, 0, 0, 0}), DecodeStatus::Malformed,
         "bad field 0x10"},
        {"repeated field", frameOf(2, 2, {TagStatus, 0, 4, 0, 0, 0, 0, TagStatus, 0, 4, 0, 0, 0, 1}),
         DecodeStatus::Malformed, "repeated"},
    };
    for (const auto& c : cases) {
        const auto d = decode(c.bytes);
        EXPECT_EQ(d.status, c.status) << c.what;
        // Looks for part of the reason, so the wording around it may change.
        EXPECT_NE(d.reason.find(c.reason), std::string::npos) << c.what << ": " << d.reason;
    }
}

TEST(Frame, SkipsUnknownFields)
{
    // The unknown tag 0x7F comes first with a two-byte value, so the fields after it are found
    // only if its size is honoured.
    const auto d = decode(frameOf(2, 2, {0x7F, 0,    2,    'h',  'i',  TagRequestId,     0, 4, 0, 0, 0, 9, TagStatus, 0,
                                         4,    0xFF, 0xFF, 0xFF, 0xFE, TagCommandResult, 0, 4, 0, 0, 0, 0}));
    ASSERT_EQ(d.status, DecodeStatus::Ok) << d.reason;
    EXPECT_EQ(d.message.response.requestId, 9u);
    // FF FF FF FE must come back as -2, with its sign kept.
    EXPECT_EQ(d.message.response.status, -2);
    EXPECT_EQ(d.message.response.textResponse, "") << "a text left out is empty";
}

// The frames here are well formed and lack only required fields, which sets Incomplete apart from
// Malformed.
TEST(Frame, AFrameWithoutARequiredFieldIsIncomplete)
{
    const std::vector<uint8_t> id = {TagRequestId, 0, 4, 0, 0, 0, 1};
    const std::vector<uint8_t> status = {TagStatus, 0, 4, 0, 0, 0, 0};
    const std::vector<uint8_t> command = {TagCommandResult, 0, 4, 0, 0, 0, 0};
    const std::vector<uint8_t> op = {TagOperationCode, 0, 4, 0, 0, 0, 26};
    // Puts whole fields one after another to form a payload; there is no separator, as each field
    // carries its size.
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
        const char* reason;
    } cases[] = {
        {"no fields at all", frameOf(2, 2, {}), "response without the request id"},
        {"no request id", frameOf(2, 2, join({status, command})), "response without the request id"},
        {"no Status", frameOf(2, 2, join({id, command})), "response without Status"},
        {"no CommandResult", frameOf(2, 2, join({id, status})), "response without CommandResult"},
        {"request without id", frameOf(2, 1, op), "request without the request id"},
        {"request without operation", frameOf(2, 1, id), "request without the operation code"},
    };
    for (const auto& c : cases) {
        const auto d = decode(c.frame);
        EXPECT_EQ(d.status, DecodeStatus::Incomplete) << c.what;
        // Compared in full, unlike the malformed cases, so a change of wording in decode has to be
        // made here too.
        EXPECT_EQ(d.reason, c.reason) << c.what;
        // The whole frame counts as consumed even though it is refused, so a reader can move on to
        // the next one.
        EXPECT_EQ(d.consumed, c.frame.size()) << c.what << ": the frame is consumed";
    }
}

} // namespace
