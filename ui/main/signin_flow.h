// Pieces of the sign-in and account features that need no window: the sign-in request
// handed between the worker and the window, the membership reminder decision, the
// device-count text, and the private message numbers these features add.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace norvela {

// Sign-in worker: no reply after its attempts (posted; the window shows the tip).
inline constexpr unsigned kMsgSignInNoReply = 2142;
// Registration worker: no reply after its attempts (posted).
inline constexpr unsigned kMsgRegisterNoReply = 2143;
// The account check's refusal carries this lParam when the service said "timeout".
inline constexpr std::intptr_t kAccountCheckTimedOut = 1;

// Made by the click, filled by the worker, owned by the window's handler of 2140.
struct SignInRequest {
    std::u16string account;
    std::u16string password;
    std::string reply;  // ANSI
};

// What the account check found, carried from its worker to the window's thread, which
// alone stores the connection texts and moves the connection flow on.
struct AccountCheckOutcome {
    enum class Kind { NoReply, Unreadable, Usable, Refused } kind = Kind::NoReply;
    std::u16string refusal;  // the service's "msg" when refused
    bool timedOut = false;   // refused with "code" "timeout"
};

enum class MembershipReminder {
    None,
    NewUser,        // never bought ("1970-01-01")
    AboutToExpire,  // 0 < left < 259200
    Expired,        // -259200 < left < 0
};

inline constexpr std::int64_t kReminderWindowSeconds = 259200;

inline MembershipReminder membershipReminder(const std::string& vipTimeText, std::int64_t secondsLeft)
{
    if (vipTimeText == "1970-01-01") return MembershipReminder::NewUser;
    if (secondsLeft > 0 && secondsLeft < kReminderWindowSeconds) return MembershipReminder::AboutToExpire;
    if (secondsLeft < 0 && secondsLeft > -kReminderWindowSeconds) return MembershipReminder::Expired;
    return MembershipReminder::None;
}

// ID_sht_userDevCount after a heartbeat.
inline QString deviceCountText(std::int64_t purchased, std::int64_t used)
{
    return QStringLiteral("总数量:") + QString::number(purchased) + QStringLiteral("    ") +
           QStringLiteral("已使用:") + QString::number(used) + QStringLiteral("  ");
}

}  // namespace norvela
