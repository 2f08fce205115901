/*
 * Drives the connector through one connection test and keeps two accounts of it: log lines sent
 * out as each step ends, and a TestOutcome filled along the way. Run calls DoInit, then
 * DoTestConn, DoParsing when the exchange gave 0, and DoDone once initialisation succeeded. The
 * steps share the three connector references, which DoInit makes and ClearVars drops. Trouble
 * travels in two ways: a nonzero connector result is logged and ends the sequence quietly, while
 * an exception is swallowed in DoInit but leaves Run after the tear-down.
 */
#include "ConnectionSteps.h"

#include "ConnectorError.h"
#include "LogFormat.h"
#include "StrToIntDef.h"
#include "UConst.h"

#include <comrt/BStr.h>
#include <comrt/WideText.h>

#include <exception>

namespace {

// An exception_ptr cannot be inspected directly, so the failure is thrown again here and caught by
// type. Anything not derived from std::exception gets a fixed text.
std::string messageOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

// Whether `failure` is the death of the connector's process during a call: the runtime's words
// for it say how it ended and in which call.
bool isDeath(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectorError& e) {
        return e.status() == RPC_S_CALL_FAILED || e.status() == RPC_S_CALL_FAILED_DNE;
    } catch (...) {
        return false;
    }
}

// Only a ConnectorError carries a status of its own; every other failure becomes E_FAIL.
HRESULT statusOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectorError& e) {
        return e.status();
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace

void TConnectionTest::Run(const TestInputs& inputs)
{
    m_inputs = inputs;
    // Cleared before the first step, so an optional that is still empty afterwards means that this
    // run never got that step's result.
    m_outcome = TestOutcome{};
    m_line = line::Record{};
    AddToLog(Format("%s", {"=> Test Connection"}));
    if (!DoInit())
        return;
    m_outcome.initialised = true;
    // Tear-down runs on every way out, and not from a destructor: a failure of
    // DoDone itself must replace the earlier one, not end the program.
    std::exception_ptr failure;
    // DoTestConn returning nonzero is no exception: parsing is skipped, the tear-down still runs
    // and Run returns normally.
    try {
        if (DoTestConn() == 0)
            DoParsing();
    } catch (...) {
        failure = std::current_exception();
    }
    bool died = false;
    try {
        DoDone();
    } catch (...) {
        // Both failed. The first message is kept apart, because the tear-down's failure takes its
        // place below. If Exchange died with message A and FreeResources then threw B, failure
        // holds B, replacedFailure holds A, and the error thrown reads "B. A" with B's status.
        if (failure) {
            m_outcome.replacedFailure = messageOf(failure);
            died = isDeath(failure);
        }
        failure = std::current_exception();
    }
    if (failure) {
        m_outcome.failure = messageOf(failure);
        m_outcome.failureEscaped = true;
        // The tear-down's failure on a dead host is what is shown, and it says only that the host is
        // gone: the death (how, and in which call) follows it, so that the box tells what happened.
        if (died)
            throw ConnectorError(statusOf(failure), TrimMessage(m_outcome.failure) + ". " + m_outcome.replacedFailure);
        // Rethrowing the stored pointer keeps the exception's original type for the caller.
        std::rethrow_exception(failure);
    }
}

void TConnectionTest::ClearVars()
{
    CallNote note(m_log, "the release of the connector's objects");
    FpINorbexInterface = nullptr;
    FpRequest = nullptr;
    FpResponse = nullptr;
}

// The references count only as a complete set; steps that get false here return without calling
// the connector.
bool TConnectionTest::IsSetVars() const { return FpINorbexInterface && FpRequest && FpResponse; }

// Returns false both for a nonzero connector result, which leaves the outcome's failure text
// empty, and for an exception, which fills it. Neither leaves this method, so Run does no
// tear-down after a false.
bool TConnectionTest::DoInit()
{
    AddToLog(Format("%s", {"DoInit"}));
    bool succeeded = false;
    try {
        try {
            ClearVars();
            {
                // Scoped to the creations alone. Notes do not nest: the end of an inner one
                // reports nullptr, so this one must be over before DoInitResources announces its
                // own call.
                CallNote note(m_log, "the creation of the connector's objects");
                FpINorbexInterface = Query<NorbexInterface>(CoNorbexLink::Create());
                // Taken as soon as the first object exists, so the front end has the record even
                // if creating a packet fails.
                m_line = line::Record::of(FpINorbexInterface.get());
                m_log.LineRecordBegan(m_line);
                FpRequest = Query<ISAPacket>(CoSAPacket::Create());
                FpResponse = Query<ISAPacket>(CoSAPacket::Create());
            }
            // The port is set only after InitResources gave 0, and only when the inputs ask for
            // it; otherwise the first result alone decides.
            if (DoInitResources() == 0 && (!m_inputs.useComPort || DoSetChannelTerminalParam() == 0)) {
                AddToLog(Format("%s %s", {'>', "OK"}));
                succeeded = true;
            }
        } catch (...) {
            // The references go before the failure is logged.
            ClearVars();
            throw;
        }
        if (!succeeded)
            ClearVars();
    } catch (const std::exception& e) {
        m_outcome.failure = e.what();
        const LogText message = LogField(e.what());
        AddToLog(Format("%s Exception: %s", {'>', message.shown}) + message.note);
    } catch (...) {
        m_outcome.failure = "Unknown exception";
        AddToLog(Format("%s Exception: %s", {'>', "Unknown exception"}));
    }
    return succeeded;
}

int32_t TConnectionTest::DoInitResources()
{
    // Callers go on only at 0, so -1 makes a missing reference, or a result the connector never
    // wrote, count as failure.
    int32_t result = -1;
    if (!IsSetVars())
        return result;
    Checked("NorbexInterface.InitResources", [&] { return FpINorbexInterface->InitResources(&result); });
    // Stored before the description is fetched, since that is another connector call and may
    // throw; the code is then still in the outcome.
    m_outcome.initResult = result;
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.InitResources()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

int32_t TConnectionTest::DoSetChannelTerminalParam()
{
    int32_t result = -1;
    if (!IsSetVars())
        return result;
    // Text that is no integer gives the default port; "$1F" gives 31.
    const int64_t port = StrToIntDef(m_inputs.comPort, UConst::kDefaultComPort);
    m_outcome.comPort = port;
    Checked("NorbexInterface.SetChannelTerminalParam", [&] {
        return FpINorbexInterface->SetChannelTerminalParam(port, UConst::kLineSpeed, UConst::kLineSetting3,
                                                           UConst::kLineSetting4, UConst::kLineSetting5,
                                                           UConst::kLineSetting6, &result);
    });
    m_outcome.channelResult = result;
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.SetChannelTerminalParam()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

// Runs at most once per test, as a nonzero result stops the steps after it, so errorDescription
// belongs to the one result that failed.
void TConnectionTest::LogErrorDescription(int32_t code)
{
    comrt::BStr description;
    Checked("NorbexInterface.GetErrorDescription",
            [&] { return FpINorbexInterface->GetErrorDescription(description.put()); });
    const LogText shown = LogField(description.view());
    // The outcome gets the connector's text itself, not the form prepared for the log.
    m_outcome.errorDescription = comrt::toLocal8Bit(description.view());
    AddToLog(Format("%s Error(%d): \"%s\"", {'>', code, shown.shown}) + shown.note);
}

void TConnectionTest::LogTextField(const char* label, std::u16string_view value)
{
    // A note of what was left out stands after the quotes, never inside them.
    const LogText shown = LogField(value);
    AddToLog(Format("%s %s = \"%s\"", {'>', label, shown.shown}) + shown.note);
}

void TConnectionTest::DoFreeResources()
{
    if (!IsSetVars())
        return;
    Checked("NorbexInterface.FreeResources", [&] { return FpINorbexInterface->FreeResources(); });
    AddToLog(Format("%s %s", {'>', "FpINorbexInterface.FreeResources()"}));
}

void TConnectionTest::DoDone()
{
    AddToLog(Format("%s", {"DoDone"}));
    // If this throws, ClearVars is not reached, and the references stay until a later ClearVars,
    // such as the one DoInit begins with.
    DoFreeResources();
    ClearVars();
}

int32_t TConnectionTest::DoTestConn()
{
    int32_t result = -1;
    AddToLog(Format("%s", {"DoTestConn"}));
    if (!IsSetVars())
        return result;
    Checked("ISAPacket.Set_OperationCode",
            [&] { return FpRequest->Set_OperationCode(UConst::kTestConnectionOperation); });
    // Sent in canonical decimal form: "00000000" sends "0", "$1F" sends "31".
    const int32_t terminal = StrToIntDef(m_inputs.terminalId, UConst::kDefaultTerminalId);
    m_outcome.terminalIdSent = std::to_string(terminal);
    comrt::BStr terminalId(comrt::fromLocal8Bit(m_outcome.terminalIdSent));
    Checked("ISAPacket.Set_TerminalID", [&] { return FpRequest->Set_TerminalID(terminalId.get()); });
    Checked("NorbexInterface.Exchange", [&] {
        return FpINorbexInterface->Exchange(FpRequest.inout(), FpResponse.inout(), UConst::kExchangeTimeout, &result);
    });
    m_outcome.exchangeResult = result;
    AddToLog(Format("%s %s = %d", {'>', "FpINorbexInterface.Exchange()", result}));
    if (result != 0)
        LogErrorDescription(result);
    return result;
}

// A null response becomes an ordinary failure that Run can report, instead of a null dereference.
ISAPacket& TConnectionTest::Response() const
{
    if (!FpResponse)
        throw ConnectorError(E_POINTER, "The connector reported success but returned no response packet");
    return *FpResponse.get();
}

// Each field is stored as soon as it is read, so a getter that throws leaves the earlier values in
// place and parsed false.
bool TConnectionTest::DoParsing()
{
    AddToLog(Format("%s", {"DoParsing"}));
    // A field the connector leaves unwritten must not read as a real 0.
    int32_t status = -1;
    Checked("ISAPacket.Get_Status", [&] { return Response().Get_Status(&status); });
    m_outcome.status = status;
    AddToLog(Format("%s %s = %d", {'>', "FpResponse.Status", status}));
    comrt::BStr text;
    Checked("ISAPacket.Get_TextResponse", [&] { return Response().Get_TextResponse(text.put()); });
    // Copied, because the view points into a local BStr that ends with this method.
    m_outcome.textResponse = std::u16string(text.view());
    LogTextField("FpResponse.TextResponse", text.view());
    int32_t commandResult = -1;
    Checked("ISAPacket.Get_CommandResult", [&] { return Response().Get_CommandResult(&commandResult); });
    m_outcome.commandResult = commandResult;
    AddToLog(Format("%s %s = %d", {'>', "FpResponse.CommandResult", commandResult}));
    comrt::BStr receipt;
    Checked("ISAPacket.Get_ReceiptData", [&] { return Response().Get_ReceiptData(receipt.put()); });
    m_outcome.receiptData = std::u16string(receipt.view());
    LogTextField("FpResponse.ReceiptData", receipt.view());
    m_outcome.parsed = true;
    return true;
}
