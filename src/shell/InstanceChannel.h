// CInstanceChannel: one running manager per user, and the way a later start reaches it. The
// running instance listens on a local socket "zelk.sock" in the user's runtime folder (a folder
// of the user's own, mode 0700; the socket mode 0600) and serves only connections from its own
// user, checked by the peer's credentials. A second start sends "open" (the first window comes
// forward); "/exit" sends "exit". Each request is one line and is answered "ok". A claim is made
// under a lock file, so two starts at once cannot both become the running instance; a socket left
// by an instance that died is taken over.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;
class QLocalSocket;

namespace zelk {

class CInstanceChannel : public QObject {
    Q_OBJECT
public:
    enum class Claim { Running, OtherSignalled, Failed };

    explicit CInstanceChannel(QObject* parent = nullptr);
    ~CInstanceChannel() override;

    // The user's runtime folder for the manager: $TANDEMIX_ROOT/run/user-<uid> when that
    // variable is set, else $XDG_RUNTIME_DIR/tandemix, else /tmp/tandemix-<uid>.
    static QString Folder();
    static QString SocketPath();

    // Becomes the running instance, or tells the running one to come forward. Failed: `error`
    // holds the Windows error number.
    Claim ClaimOrSignal(std::uint32_t* error);
    // Sends a request to the running instance; false when none runs. Waits for its answer.
    static bool Send(const QByteArray& request, QByteArray* answer = nullptr);

    // Test hooks (only when TANDEMIX_ZELK_TEST_HOOKS is 1): requests the channel does not know
    // go to this handler, whose result is the answer.
    void SetTestHandler(std::function<QByteArray(const QByteArray&)> handler);
    static bool TestHooksEnabled();

signals:
    void OpenShell();
    void ExitShell();

private:
    void OnNewConnection();
    void OnReadable(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
    std::function<QByteArray(const QByteArray&)> m_testHandler;
};

}  // namespace zelk
