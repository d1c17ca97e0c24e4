/*
 * Serves the requests of the API clients. OnData receives a message, parses it into an ApiRequest
 * and hands it to Dispatch, which checks what the command demands of version, rights and length
 * before it calls the matching CZelkIface method. Answers are written into the request's own
 * packet and leave through Send. Connections over the limits are told why and counted in
 * OnRefused, and closing a connection also drops the version it announced.
 */
#include "src/service/api/PipeServerHeir.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "common/OkvException.h"
#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "platform/text.h"
#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"

namespace {

namespace protocol = tandemix::protocol;
using namespace protocol::QmServiceApi;
using namespace protocol::ZelkServiceApi;

constexpr std::uint32_t kLineNoIface = 219;

// Runs in the member initializer list, so a null iface raises the exception before the reference
// m_iface is bound. The base CPipeServer is already built by then and is destroyed as the
// exception leaves the constructor.
CZelkIface* Required(CZelkIface* iface) {
    if (iface == nullptr) {
        throw new COkvException(platform::GetLastError(), "ZelkIface", kLineNoIface, "");
    }
    return iface;
}

std::string SystemErrorText(std::uint32_t error) {
    if (error == 0) {
        return "";
    }
    char text[256] = {};
    CQmLogger::FormatSystemError(error, text, sizeof text);
    return text;
}

// Lets a unique_ptr return the block from ReceiveFrom with free, so that each way out of OnData
// after the receive gives it back, an exception included.
struct FreeBlock {
    void operator()(std::uint8_t* block) const { std::free(block); }
};

}  // namespace

CZelkIface::CPipeServerHeir::CPipeServerHeir(CZelkIface* iface, const std::string& configuredName,
                                             bool sessionSuffix, std::uint32_t maxInstances,
                                             COkvSecattr* security, std::uint32_t inputBufferSize,
                                             std::uint32_t outputBufferSize)
    : CPipeServer(configuredName, sessionSuffix, maxInstances, security, inputBufferSize,
                  outputBufferSize),
      m_iface(*Required(iface)),
      m_serviceUserId(static_cast<std::uint32_t>(geteuid())) {
    // A client's requests stay under the channel's own limits; what it is sent may be the whole
    // port list.
    SetChannelQueueBound(okvlib::CChannel::kMaxQueuedBytes + protocol::kLargestAnswerSize);
}

void CZelkIface::CPipeServerHeir::OnRefused(CConnection* connection, const platform::PipePeer& peer,
                                            bool userLimit) {
    // The client learns why at once instead of waiting for answers that never come. A fresh
    // connection takes these few bytes without waiting; one that does not is refused all the same.
    static_assert(protocol::kConnectionRefused == platform::ERROR_REQ_NOT_ACCEP);
    // The frame is a length prefix followed by the packet, put together by hand because it goes
    // straight to WriteNow instead of through SendTo. The buffer is sized by
    // kConnectionRefusalSize but filled by refusal.Size(), so the two have to stay equal.
    const protocol::ApiPacket refusal = protocol::BuildConnectionRefusal(userLimit);
    std::uint8_t length[4];
    okvlib::EncodeFrameLength(static_cast<std::uint32_t>(refusal.Size()), length);
    std::uint8_t frame[sizeof length + protocol::kConnectionRefusalSize];
    std::memcpy(frame, length, sizeof length);
    std::memcpy(frame + sizeof length, refusal.Data(), refusal.Size());
    std::uint32_t size = sizeof frame;
    try {
        connection->WriteNow(frame, &size);
    } catch (COkvException* e) {
        auto owned = okvlib::OwnException(e);  // the client has gone already
    }
    // A storm of clients would flood the log: one line a second at most, with the count.
    const std::uint64_t refused = m_refusedUnlogged.fetch_add(1) + 1;
    const std::uint64_t now = platform::TickCount64();
    // With the last line written at 5000 ms, a refusal at 5400 only raises the count and one at
    // 6100 writes the next line. Zero stands for no line written yet, so the first refusal is
    // logged even while the tick count is below 1000.
    if (now - m_lastRefusalLog.load() < 1000 && m_lastRefusalLog.load() != 0) {
        return;
    }
    m_lastRefusalLog = now;
    m_refusedUnlogged.fetch_sub(refused);
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kError,
                   "CZelkIface::CPipeServerHeir::OnRefused:  (%u): Connection of user %u "
                   "(process %u) refused: %s (%" PRIu64 " refused since the last report).",
                   __LINE__, peer.userId, peer.processId,
                   userLimit ? "too many connections of this user" : "too many connections",
                   refused);
}

// Looks up the peer's user and group on each call and passes them, with the service's own user id,
// to the platform's check for the requested right. A connection whose peer cannot be found is
// refused like one without the right. The caller sends the answer; this method decides and logs.
bool CZelkIface::CPipeServerHeir::Allowed(std::uint64_t id, Right right, const char* command) {
    platform::PipePeer peer;
    if (PeerOf(id, &peer)) {
        const platform::UserIdentity user{peer.userId, peer.groupId};
        if (right == Right::ChangePorts
                ? platform::MayChangePorts(user, m_serviceUserId)
                : platform::MayChangeMachineSettings(user, m_serviceUserId)) {
            return true;
        }
    }
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kError,
                   "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                   ", command = %s refused: user %u may not %s.",
                   __LINE__, id, command, peer.userId,
                   right == Right::ChangePorts ? "change ports" : "change machine-wide settings");
    return false;
}

CZelkIface::CPipeServerHeir::~CPipeServerHeir() {
    // The server's threads call the overrides of this class, which use m_iface, so they must have
    // ended before this part of the object goes; only then are the connections closed.
    // CZelkIface::Stop makes the same two calls before its delete, so both have to bear being
    // repeated.
    StopThreads();
    CloseAll();
}

void CZelkIface::CPipeServerHeir::OnNewConnection(CConnection* connection) {
    CChannelDispatcher::OnNewConnection(connection);
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kDebug,
                   "CZelkIface::CPipeServerHeir::OnNewConnection:  (%u): New connection %" PRIx64
                   " received.",
                   __LINE__, IdOf(connection));
}

void CZelkIface::CPipeServerHeir::Close(CConnection* connection) {
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kDebug,
                   "CZelkIface::CPipeServerHeir::Close:  (%u): Close connection %" PRIx64 ".",
                   __LINE__, IdOf(connection));
    // The id may name a later connection: it starts with no version of its own.
    m_iface.ForgetConnection(IdOf(connection));
    // Comes last because the log line and ForgetConnection still read the id from the connection
    // object.
    CChannelDispatcher::Close(connection);
}

// Handles one message per call. The size passed in is ignored; the length that counts is the one
// ReceiveFrom reports together with the block.
void CZelkIface::CPipeServerHeir::OnData(std::uint64_t id, std::uint32_t /*size*/) {
    IQmLogger* const logger = m_iface.Logger();
    std::uint8_t* raw = nullptr;
    std::uint32_t received = 0;
    // ReceiveFrom can return false without an error, which ends the call silently. The last error
    // is cleared first, since a code left by an earlier call would otherwise be logged as a
    // receive failure.
    platform::SetLastError(platform::ERROR_SUCCESS);
    if (!ReceiveFrom(id, &raw, &received)) {
        const std::uint32_t error = platform::GetLastError();
        if (error != platform::ERROR_SUCCESS) {
            IQmLogger::Log(logger, IQmLogger::kError,
                           "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                           ". Error receiving packet header from API: 0x%08x (%s).",
                           __LINE__, id, error, SystemErrorText(error).c_str());
        }
        return;
    }
    const std::unique_ptr<std::uint8_t, FreeBlock> message(raw);
    IQmLogger::Log(logger, IQmLogger::kTrace,
                   "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                   " received %u bytes.",
                   __LINE__, id, received);
    ApiRequest request;
    if (ApiRequest::Read(message.get(), received, &request) != protocol::PacketResult::eOk) {
        IQmLogger::Log(logger, IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): Wrong packet received from "
                       "API (%s).",
                       __LINE__, SystemErrorText(platform::GetLastError()).c_str());
        // A message that is not a packet comes from a client that does not speak the protocol:
        // it loses its connection, the other clients are not affected.
        CloseChannel(id);
        return;
    }
    try {
        // False stands for one case, a product command refused for the client's version. Missing
        // rights, short requests and unknown codes have been logged by then and return true, so
        // LogRefused does not blame the version for them.
        if (!Dispatch(id, request)) {
            LogRefused(id);
        }
    } catch (const std::bad_alloc&) {
        IQmLogger::Log(logger, IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): FATAL: Insufficient memory "
                       "error.",
                       __LINE__);
    }
}

// A command that changes ports passes its checks in a fixed order: version, rights, argument
// length where it has arguments, then the engine. A wrong version ends without an answer, missing
// rights give ERROR_ACCESS_DENIED and a short request gives ERROR_INVALID_PARAMETER. A short
// request from a user without the right is therefore answered with ERROR_ACCESS_DENIED.
bool CZelkIface::CPipeServerHeir::Dispatch(std::uint64_t id, ApiRequest& request) {
    IQmLogger* const logger = m_iface.Logger();
    // Looked up once per request, since each mismatch writes a log line. nServiceInformApiVersion
    // changes the version and has to ask again.
    const bool compatible = m_iface.IsApiCompatible(id);
    const std::uint8_t code = request.Code();
    const auto arrival = [&](std::uint32_t level, const char* command) {
        IQmLogger::Log(logger, level,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                       ", command = %s.",
                       __LINE__, id, command);
    };
    // A product command is served only to a client whose version matches; a refused one logs
    // its arrival as an error and gets no answer.
    const auto gated = [&](const char* command) {
        arrival(compatible ? IQmLogger::kInfo : IQmLogger::kError, command);
        return compatible;
    };
    // A request cut off before an argument its code reads is refused and changes nothing: its
    // zeros would otherwise be taken for values (a disable, a version).
    const auto refusedShort = [&]() {
        if (request.HasArguments()) {
            return false;
        }
        IQmLogger::Log(logger, IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                       ", command %s refused: %u bytes are too few for its arguments.",
                       __LINE__, id, protocol::CommandName(code),
                       static_cast<std::uint32_t>(request.ReceivedSize()));
        SendShort(id, request, platform::ERROR_INVALID_PARAMETER);
        return true;
    };
    // A reference to the request's own packet, which the answer functions write over. Arguments
    // such as Pair() or Value() are therefore read in the call expression, before SendShort starts
    // writing.
    protocol::ApiPacket& packet = request.Packet();
    switch (code) {
        // The three state queries and nServiceInformApiVersion skip the version gate, so a client
        // of another version can still ask which service it has reached and announce itself.
        case nServiceGetVersion:
            arrival(IQmLogger::kInfo, "QmServiceApi::nServiceGetVersion");
            protocol::AnswerServiceVersion(packet);
            Send(id, packet, code);
            return true;
        case nServiceGetErrorState:
            arrival(IQmLogger::kInfo, "QmServiceApi::nServiceGetErrorState");
            protocol::AnswerErrorState(packet);
            Send(id, packet, code);
            return true;
        case nServiceGetProgramState: {
            arrival(IQmLogger::kInfo, "QmServiceApi::nServiceGetProgramState");
            std::uint32_t enabled = 0;
            std::uint32_t reserved = 0;
            // Fails while no engine is attached. The client then gets the unavailable answer
            // instead of a zero that would read as disabled.
            if (m_iface.GetProgramStateValues(&enabled, &reserved)) {
                protocol::AnswerProgramState(packet, enabled);
            } else {
                protocol::AnswerProgramStateUnavailable(packet);
            }
            Send(id, packet, code);
            return true;
        }
        case nServiceGetPorts:
            // Needs a matching version but no right, because the list is only read.
            if (!gated("ZelkServiceApi::nServiceGetPorts")) {
                return false;
            }
            SendPortList(id, request);
            return true;
        case nServiceEnablePorts:
            if (!compatible) {
                IQmLogger::Log(logger, IQmLogger::kError,
                               "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                               ", Error on command = nServiceEnablePorts.",
                               __LINE__, id);
                return false;
            }
            arrival(IQmLogger::kInfo, "nServiceEnablePorts");
            if (!Allowed(id, Right::ChangePorts, "nServiceEnablePorts")) {
                SendShort(id, request, platform::ERROR_ACCESS_DENIED);
                return true;
            }
            if (refusedShort()) {
                return true;
            }
            SendShort(id, request, m_iface.EnablePortsAsync(request.Value()));
            return true;
        case nServiceAddPair:
            if (!gated("nServiceAddPair")) {
                return false;
            }
            if (!Allowed(id, Right::ChangePorts, "nServiceAddPair")) {
                SendShort(id, request, platform::ERROR_ACCESS_DENIED);
                return true;
            }
            if (refusedShort()) {
                return true;
            }
            // AddPair broadcasts its refresh before it returns, so on success the notification is
            // handed to the pipe server ahead of this answer. A client waiting for the answer has
            // to cope with the notification coming first.
            SendShort(id, request, m_iface.AddPair(request.Pair()));
            return true;
        case nServiceRemovePair:
            if (!gated("nServiceRemovePair")) {
                return false;
            }
            if (!Allowed(id, Right::ChangePorts, "nServiceRemovePair")) {
                SendShort(id, request, platform::ERROR_ACCESS_DENIED);
                return true;
            }
            if (refusedShort()) {
                return true;
            }
            SendShort(id, request, m_iface.RemovePair(request.Value(), request.SecondPort()));
            return true;
        case nServiceRemoveAll:
            if (!gated("nServiceRemoveAll")) {
                return false;
            }
            if (!Allowed(id, Right::ChangePorts, "nServiceRemoveAll")) {
                SendShort(id, request, platform::ERROR_ACCESS_DENIED);
                return true;
            }
            // There is no length check because this command reads no arguments.
            SendShort(id, request, m_iface.RemoveAll());
            return true;
        case nServiceInformApiVersion: {
            arrival(IQmLogger::kInfo, "nServiceInformApiVersion");
            if (refusedShort()) {
                return true;
            }
            m_iface.StoreApiVersion(id, request.ClientVersion());
            // Asked afresh after the store, because the value in compatible dates from before it.
            // The answer thus tells the client whether its product commands will be served from
            // now on.
            protocol::AnswerInformApiVersion(packet, m_iface.IsApiCompatible(id));
            Send(id, packet, code);
            return true;
        }
        case protocol::nSetCheckUpdate:
            // Needs the right for machine-wide settings instead of the one for ports, and does not
            // depend on the client's version.
            if (!Allowed(id, Right::ChangeMachineSettings, "nSetCheckUpdate")) {
                SendShort(id, request, platform::ERROR_ACCESS_DENIED);
                return true;
            }
            if (refusedShort()) {
                return true;
            }
            SendShort(id, request, m_iface.SetCheckUpdateValue(request.Value()));
            return true;
        default:
            // An unknown code is logged but gets no answer, and the connection stays open.
            // Returning true keeps LogRefused from adding a complaint about the version.
            IQmLogger::Log(logger, IQmLogger::kError,
                           "CZelkIface::CPipeServerHeir::OnData:  (%u): Unknown API command %u "
                           "received. Skipped.",
                           __LINE__, static_cast<std::uint32_t>(code));
            return true;
    }
}

void CZelkIface::CPipeServerHeir::SendPortList(std::uint64_t id, ApiRequest& request) {
    IQmLogger* const logger = m_iface.Logger();
    std::vector<QmZelkPortRecord> records;
    // Both failures in this method still send an answer with an error code, so the client is not
    // left waiting for a list.
    if (!m_iface.GetPorts(records)) {
        IQmLogger::Log(logger, IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                       ", command = ZelkServiceApi::nServiceGetPorts. Can't retreave ports list.",
                       __LINE__, id);
        protocol::AnswerPortListFailure(request.Packet(), platform::ERROR_INTERNAL_ERROR);
        Send(id, request.Packet(), nServiceGetPorts);
        return;
    }
    IQmLogger::Log(logger, IQmLogger::kDebug,
                   "CZelkIface::CPipeServerHeir::OnData:  (%u): Connection Id: %" PRIx64
                   ", command = nServiceGetPorts. Send port info for %u ports.",
                   __LINE__, id, static_cast<std::uint32_t>(records.size()));
    try {
        // This answer grows with the number of ports, so building it can fail for lack of memory.
        // The failure answer then goes into the packet that the request already holds.
        Send(id, protocol::BuildPortListAnswer(request.Packet(), records), nServiceGetPorts);
    } catch (const std::exception&) {
        IQmLogger::Log(logger, IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): FATAL: Insufficient memory "
                       "error (trying to allocate %u bytes).",
                       __LINE__,
                       static_cast<std::uint32_t>(protocol::kPortRecordsOffset +
                                                  records.size() * QmZelkPortRecord::kSize));
        protocol::AnswerPortListFailure(request.Packet(), platform::ERROR_NOT_ENOUGH_MEMORY);
        Send(id, request.Packet(), nServiceGetPorts);
    }
}

void CZelkIface::CPipeServerHeir::SendShort(std::uint64_t id, ApiRequest& request,
                                            std::uint32_t status) {
    protocol::AnswerShort(request.Packet(), status);
    Send(id, request.Packet(), request.Code());
}

void CZelkIface::CPipeServerHeir::Send(std::uint64_t id, const protocol::ApiPacket& answer,
                                       std::uint8_t code) {
    // A failed send is logged but not reported to the caller: the command has been carried out or
    // refused by now, and its effect stays.
    if (SendTo(id, answer.Data(), static_cast<std::uint32_t>(answer.Size()))) {
        return;
    }
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kError,
                   "CZelkIface::CPipeServerHeir::OnData:  (%u): Error send answer on %s API "
                   "command.",
                   __LINE__, protocol::CommandName(code));
}

void CZelkIface::CPipeServerHeir::LogRefused(std::uint64_t id) {
    const QmZelkVersion version = m_iface.GetApiVersionBlock(id);
    const std::string text = CApiClientVersions::PrintableText(version);
    // The text is empty for a client that has announced nothing and also for one whose announced
    // text is empty.
    if (text.empty()) {
        IQmLogger::Log(m_iface.Logger(), IQmLogger::kError,
                       "CZelkIface::CPipeServerHeir::OnData:  (%u): ERROR: Unknown API version "
                       "incompatible with service",
                       __LINE__);
        return;
    }
    const std::string line =
        platform::Format("ERROR: API version %s incompatible with service", text.c_str())
            .substr(0, 255);
    IQmLogger::Log(m_iface.Logger(), IQmLogger::kError,
                   "CZelkIface::CPipeServerHeir::OnData:  (%u): %s", __LINE__, line.c_str());
}
