// Windows: the helper runs as the client's own user; the web engine keeps its sandbox
// there for every user, elevated or not.
#include "ui/main/pay_helper_user.h"

namespace norvela {

bool prepareHelperUser(QProcess&, QString*)
{
    return true;
}

}  // namespace norvela
