// X11: the X server's resource extension (X-Resource) names the process of the client that
// made a window. _NET_WM_PID is written by the window's program itself and proves nothing.
#include "ui/main/pay_window_owner.h"

#include <QGuiApplication>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace norvela {

WindowOwner windowOwner(WId window, qint64 pid)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return WindowOwner::Unknown;
    // A request to an extension the server lacks would end the connection.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
    if (!ext || !ext->present) return WindowOwner::Unknown;
    xcb_res_client_id_spec_t spec{static_cast<uint32_t>(window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), &error);
    std::free(error);
    if (!reply) return WindowOwner::Unknown;
    WindowOwner owner = WindowOwner::Unknown;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
            xcb_res_client_id_value_value_length(it.data) < 1)
            continue;
        owner = static_cast<qint64>(*xcb_res_client_id_value_value(it.data)) == pid ? WindowOwner::Process
                                                                                      : WindowOwner::Other;
    }
    std::free(reply);
    return owner;
}

}  // namespace norvela
