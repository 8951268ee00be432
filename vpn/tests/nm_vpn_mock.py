'''NetworkManager mock with what the VPN dial uses

Extends python-dbusmock's NetworkManager template: ActivateConnection of a VPN profile
plays a script of VPN states (org.freedesktop.NetworkManager.VPN.Connection
VpnStateChanged); at NEED_AUTH it asks the registered secret agent for the "vpn"
secrets and fails with reason 9 (no secrets) or 10 (login failed) when they do not
match the expected password. DeactivateConnection ends it with DISCONNECTED. Mock
methods on /org/freedesktop: SetVpnScript, SetExpectedPassword, ReceivedSecrets,
DropVpn.
'''

import dbus
import dbus.service
import dbusmock
from dbusmock import MOCK_IFACE
from gi.repository import GLib

import dbusmock.templates.networkmanager as nm
from dbusmock.templates.networkmanager import (  # noqa: F401  (what the loader reads)
    BUS_NAME, MAIN_OBJ, SYSTEM_BUS, IS_OBJECT_MANAGER, MANAGER_OBJ, MANAGER_IFACE,
    ACTIVE_CONNECTION_IFACE, SetProperty, SetGlobalConnectionState, SetConnectivity,
    SetNetworkingEnabled, SetDeviceActive, SetDeviceDisconnected, AddActiveConnection,
    RemoveActiveConnection, SettingsAddConnection, SettingsGetConnectionByUuid)

VPN_IFACE = 'org.freedesktop.NetworkManager.VPN.Connection'
AGENT_MANAGER_OBJ = '/org/freedesktop/NetworkManager/AgentManager'
AGENT_MANAGER_IFACE = 'org.freedesktop.NetworkManager.AgentManager'
AGENT_OBJ = '/org/freedesktop/NetworkManager/SecretAgent'
AGENT_IFACE = 'org.freedesktop.NetworkManager.SecretAgent'

PREPARE, NEED_AUTH, CONNECT, IP_CONFIG_GET, ACTIVATED, FAILED, DISCONNECTED = 1, 2, 3, 4, 5, 6, 7

STATE = {
    'script': [(PREPARE, 0, 20), (NEED_AUTH, 0, 20), (CONNECT, 0, 20), (IP_CONFIG_GET, 0, 20), (ACTIVATED, 0, 20)],
    'password': None,
    'received': [],
    'agents': [],
    'bus': None,
}


class AgentManager(dbus.service.Object):
    '''Keeps the bus names of the registered secret agents.'''

    # dbusmock's method look-up reads these first, then falls back to dbus-python's.
    interface = AGENT_MANAGER_IFACE
    methods = {}

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
    def Register(self, _identifier, sender=None):
        if sender not in STATE['agents']:
            STATE['agents'].append(sender)

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='su', out_signature='', sender_keyword='sender')
    def RegisterWithCapabilities(self, identifier, _caps, sender=None):
        self.Register(identifier, sender=sender)

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def Unregister(self, sender=None):
        if sender in STATE['agents']:
            STATE['agents'].remove(sender)


def emit(path, state, reason):
    obj = dbusmock.get_object(path)
    obj.Set(VPN_IFACE, 'VpnState', dbus.UInt32(state))
    obj.EmitSignal(VPN_IFACE, 'VpnStateChanged', 'uu', [dbus.UInt32(state), dbus.UInt32(reason)])


def finish(path, state, reason):
    emit(path, state, reason)
    nm_obj = dbusmock.get_object(MANAGER_OBJ)
    active = nm_obj.Get(MANAGER_IFACE, 'ActiveConnections')
    if path in active:
        active.remove(dbus.ObjectPath(path))
        nm_obj.SetProperty(MANAGER_OBJ, MANAGER_IFACE, 'ActiveConnections', active)
        nm_obj.RemoveObject(path)


def ask_secrets(path, conn_path, resume):
    if not STATE['agents']:
        finish(path, FAILED, 9)
        return
    conn = dbusmock.get_object(conn_path)
    agent = STATE['bus'].get_object(STATE['agents'][-1], AGENT_OBJ)

    def on_reply(secrets):
        vpn = secrets.get('vpn', {}).get('secrets', {})
        got = str(vpn.get('password', ''))
        STATE['received'].append(got)
        if STATE['password'] is not None and got != STATE['password']:
            finish(path, FAILED, 10)
        else:
            resume()

    def on_error(_err):
        STATE['received'].append('')
        finish(path, FAILED, 9)

    agent.GetSecrets(conn.ConnectionGetSettings(conn), dbus.ObjectPath(conn_path), 'vpn', dbus.Array([], signature='s'),
                     dbus.UInt32(1), dbus_interface=AGENT_IFACE, reply_handler=on_reply, error_handler=on_error)


def play(path, conn_path, steps):
    if not steps:
        return False
    if path not in dbusmock.get_object(MANAGER_OBJ).Get(MANAGER_IFACE, 'ActiveConnections'):
        return False  # deactivated meanwhile
    (state, reason, _delay), rest = steps[0], steps[1:]

    def go_on():
        if rest:
            GLib.timeout_add(int(rest[0][2]), play, path, conn_path, rest)
        return False

    if state in (FAILED, DISCONNECTED):
        finish(path, state, reason)
        return False
    emit(path, state, reason)
    if state == NEED_AUTH:
        ask_secrets(path, conn_path, go_on)
    else:
        go_on()
    return False


def vpn_activate(self, conn, dev, ap):
    settings = dbusmock.get_object(conn).settings
    if settings['connection']['type'] != 'vpn':
        return nm.activate_connection(self, conn, dev, ap)
    path = nm.activate_connection(self, conn, dev, ap)
    obj = dbusmock.get_object(path)
    obj.AddProperties(VPN_IFACE, {'VpnState': dbus.UInt32(0), 'Banner': ''})
    steps = list(STATE['script'])
    if steps:
        GLib.timeout_add(int(steps[0][2]), play, str(path), str(conn), steps)
    return path


def vpn_deactivate(self, active_conn_path):
    active = dbusmock.get_object(MANAGER_OBJ).Get(MANAGER_IFACE, 'ActiveConnections')
    if active_conn_path not in active:
        raise dbus.exceptions.DBusException('not active', name=MANAGER_IFACE + '.ConnectionNotActive')
    obj = dbusmock.get_object(active_conn_path)
    if VPN_IFACE in obj.props:
        finish(str(active_conn_path), DISCONNECTED, 2)
    else:
        nm.deactivate_connection(self, active_conn_path)


def load(mock, parameters):
    nm.load(mock, parameters)
    manager = dbusmock.get_object(MANAGER_OBJ)
    manager.activate_connection = vpn_activate
    manager.deactivate_connection = vpn_deactivate
    STATE['bus'] = mock.connection
    STATE['agent_manager'] = AgentManager(mock.connection, AGENT_MANAGER_OBJ)


@dbus.service.method(MOCK_IFACE, in_signature='au', out_signature='')
def SetVpnScript(_self, flat):
    '''Steps of VPN state, reason, delay in ms (three numbers each) for every following activation.'''
    STATE['script'] = [(int(flat[i]), int(flat[i + 1]), int(flat[i + 2])) for i in range(0, len(flat) - 2, 3)]


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetExpectedPassword(_self, password):
    STATE['password'] = str(password)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def ReceivedSecrets(_self):
    return dbus.Array(STATE['received'], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def DropVpn(_self):
    '''Every active VPN connection drops (the underlying network went away).'''
    for path in list(dbusmock.get_object(MANAGER_OBJ).Get(MANAGER_IFACE, 'ActiveConnections')):
        obj = dbusmock.get_object(path)
        if VPN_IFACE in obj.props:
            finish(str(path), DISCONNECTED, 3)
