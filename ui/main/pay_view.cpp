/*
 * Decides by plain comparison what a new window's frame name leads to, whether an address is a web
 * address, and whether two addresses share an origin; nothing here keeps state.
 */
#include "ui/main/pay_view.h"

namespace norvela {

NewWindowAction newWindowAction(const QString& targetFrame)
{
    if (targetFrame == QLatin1String("_self")) return NewWindowAction::SameView;
    if (targetFrame.isEmpty() || targetFrame == QLatin1String("_blank")) return NewWindowAction::Browser;
    return NewWindowAction::Nothing;
}

bool isViewableAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool sameOrigin(const QUrl& page, const QUrl& payAddress)
{
    if (!isViewableAddress(page) || !isViewableAddress(payAddress)) return false;
    auto defaultPort = [](const QUrl& u) { return u.scheme().toLower() == QLatin1String("https") ? 443 : 80; };
    // A port left out counts as the scheme's own: https without a port equals https with 443, but
    // not with 8443.
    return page.scheme().toLower() == payAddress.scheme().toLower() &&
           page.host().toLower() == payAddress.host().toLower() &&
           page.port(defaultPort(page)) == payAddress.port(defaultPort(payAddress));
}

}  // namespace norvela
