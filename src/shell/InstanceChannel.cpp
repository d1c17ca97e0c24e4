/*
 * Lets one instance per user run and carries short text requests to it over a local socket. A
 * starting program locks a file in a private folder, tries to reach a running instance, and
 * becomes the server only if nobody answers. Requests are single lines; an answer ends with a line
 * that holds just a dot, so it may itself span several lines. The server needs a running event
 * loop to accept connections and answer them.
 */
#include "src/shell/InstanceChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "platform/errors.h"
#include "platform/folders.h"
#include "src/shell/ShellLog.h"

namespace zelk {

namespace {

// Limits each single wait in Send, in milliseconds, not the exchange as a whole.
constexpr int kAnswerWaitMs = 5000;

QString Environment(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

// The folder exists, is a folder of ours and no one else may enter it.
std::uint32_t EnsurePrivateFolder(const QString& folder) {
    const std::string path = folder.toStdString();
    std::uint32_t result = platform::EnsureFolder(path, 0700);
    if (result != platform::ERROR_SUCCESS) {
        return result;
    }
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test below.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return platform::ErrorFromErrno(errno);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return platform::ERROR_ACCESS_DENIED;
    }
    // 077 masks the rights of group and others. Mode 0755 leaves 055 and is set to 0700; mode 0700
    // leaves 0 and needs no chmod.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        return platform::ErrorFromErrno(errno);
    }
    return platform::ERROR_SUCCESS;
}

// An exclusive lock on the folder's lock file while the claim is made.
class ClaimLock {
public:
    explicit ClaimLock(const QString& folder) {
        const std::string path = (folder + QStringLiteral("/zelk.lock")).toStdString();
        // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and with it
        // the lock. O_NOFOLLOW makes the open fail on a symbolic link.
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Waits without a time limit while another instance holds the lock.
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~ClaimLock() {
        if (m_fd >= 0) {
            close(m_fd);  // releases the lock
        }
    }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The kernel supplies the peer's user id, so the other side does not get to state it. If the query
// fails, the peer counts as another user.
bool SameUser(const QLocalSocket* socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &size) != 0) {
        return false;
    }
    return peer.uid == geteuid();
}

}  // namespace

CInstanceChannel::CInstanceChannel(QObject* parent) : QObject(parent) {}

CInstanceChannel::~CInstanceChannel() {
    // There is no server if the claim was never made, or ended before one was created.
    if (m_server != nullptr) {
        m_server->close();  // removes the socket file
    }
}

QString CInstanceChannel::Folder() {
    QString root = Environment("TANDEMIX_ROOT");
    // Drops trailing slashes but keeps a lone "/": "/srv/x//" becomes "/srv/x".
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) {
        root.chop(1);
    }
    if (!root.isEmpty()) {
        return root + QStringLiteral("/run/user-%1").arg(geteuid());
    }
    const QString runtime = Environment("XDG_RUNTIME_DIR");
    // Only an absolute path is taken; an unset or relative value leads to the folder under /tmp,
    // which carries the user id to keep users apart.
    if (runtime.startsWith(QLatin1Char('/'))) {
        return runtime + QStringLiteral("/tandemix");
    }
    return QStringLiteral("/tmp/tandemix-%1").arg(geteuid());
}

QString CInstanceChannel::SocketPath() {
    return Folder() + QStringLiteral("/zelk.sock");
}

bool CInstanceChannel::TestHooksEnabled() {
    return qgetenv("TANDEMIX_ZELK_TEST_HOOKS") == "1";
}

void CInstanceChannel::SetTestHandler(std::function<QByteArray(const QByteArray&)> handler) {
    m_testHandler = std::move(handler);
}

// True means that the request was written, not that an answer came. After a timeout the answer
// holds whatever had arrived by then.
bool CInstanceChannel::Send(const QByteArray& request, QByteArray* answer) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (!socket.waitForConnected(kAnswerWaitMs)) {
        return false;
    }
    socket.write(request + '\n');
    if (!socket.waitForBytesWritten(kAnswerWaitMs)) {
        return false;
    }
    QByteArray received;
    // The answer may come in pieces, so reading goes on until the end mark is there, a wait runs
    // out or the connection closes.
    while (!received.endsWith("\n.\n") && socket.waitForReadyRead(kAnswerWaitMs)) {
        received += socket.readAll();
    }
    if (answer != nullptr) {
        // The end mark is three characters long: "ok\n.\n" becomes "ok". An answer that was cut
        // short is kept as it is.
        received.chop(received.endsWith("\n.\n") ? 3 : 0);
        *answer = received;
    }
    return true;
}

CInstanceChannel::Claim CInstanceChannel::ClaimOrSignal(std::uint32_t* error) {
    *error = EnsurePrivateFolder(Folder());
    if (*error != platform::ERROR_SUCCESS) {
        return Claim::Failed;
    }
    // Held until the function returns. Of two programs that start together, the second waits here
    // and then finds the first one listening; without the lock both could find nobody and both
    // claim the socket.
    ClaimLock lock(Folder());
    if (!lock.Held()) {
        *error = platform::ErrorFromErrno(errno);
        return Claim::Failed;
    }
    if (Send("open")) {
        return Claim::OtherSignalled;
    }
    // Nobody answers on the socket: what is left of it belongs to an instance that ended.
    QLocalServer::removeServer(SocketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(SocketPath())) {
        ShellLog(IQmLogger::kError, "CInstanceChannel::ClaimOrSignal: listen failed: %s",
                 m_server->errorString().toUtf8().constData());
        *error = platform::ERROR_ACCESS_DENIED;
        return Claim::Failed;
    }
    const std::string path = SocketPath().toStdString();
    if (chmod(path.c_str(), 0600) != 0) {
        *error = platform::ErrorFromErrno(errno);
        return Claim::Failed;
    }
    connect(m_server, &QLocalServer::newConnection, this, &CInstanceChannel::OnNewConnection);
    return Claim::Running;
}

void CInstanceChannel::OnNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Connected before the user check, so that a refused socket is deleted too once abort()
        // has disconnected it.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!SameUser(socket)) {
            ShellLog(IQmLogger::kError,
                     "CInstanceChannel::OnNewConnection: a connection of another user refused");
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadable(socket); });
        // Data may have arrived before readyRead was connected, and no new signal would announce
        // it.
        OnReadable(socket);
    }
}

void CInstanceChannel::OnReadable(QLocalSocket* socket) {
    // Handles each complete line that is waiting. Half a line stays in the socket's buffer until
    // the next readyRead.
    while (socket->canReadLine()) {
        const QByteArray request = socket->readLine().trimmed();
        QByteArray answer = "ok";
        if (request == "open") {
            emit OpenShell();
        } else if (request == "exit") {
            emit ExitShell();
        } else if (m_testHandler && TestHooksEnabled()) {
            // Reached only for requests other than "open" and "exit", so the test handler cannot
            // take those over.
            answer = m_testHandler(request);
        } else {
            answer = "unknown";
        }
        socket->write(answer + "\n.\n");
        socket->flush();
    }
}

}  // namespace zelk
