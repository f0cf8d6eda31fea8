#!/usr/bin/python3
"""A gateway that answers SSDP, UPnP control and NAT-PMP as a test scripts it.

It gives the answers a real gateway (miniupnpd) never gives: mapping
conflicts, permanent-lease-only refusals, other error codes, a mapping for
another private port. Every mapping request is appended to the record file
as one JSON line. Prints "ready" once all sockets listen; ends when its
standard input closes.

usage: scripted_gateway.py ADDRESS RECORD_FILE SCRIPT_JSON
SCRIPT_JSON keys: "upnp" (bool), "natpmp" (bool), "status", "external_ip",
"upnp_codes" (list: one result code per AddPortMapping, then 0),
"natpmp_replies" (list of {"result", "private_delta", "public_port", "address_first",
"address_only", "cut_to"}: one per mapping request; "address_first" sends a public address answer
before the mapping answer, "address_only" that answer alone, "cut_to" sends only that many bytes
of the mapping answer),
"natpmp_address_opcodes" (list: the answer opcodes sent, in order, to each public address
request; default [128]; 129 and 130 are mapping answers that do not belong there).
"""
import json
import re
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

address, record_path, script = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
lock = threading.Lock()


def record(entry):
    with lock, open(record_path, "a") as record_file:
        record_file.write(json.dumps(entry, sort_keys=True) + "\n")


ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>')
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
ROOT_DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>scripted</friendlyName><UDN>uuid:scripted-gateway</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>""" % SERVICE

upnp_codes = list(script.get("upnp_codes", []))
natpmp_replies = list(script.get("natpmp_replies", []))


def argument(body, name):
    found = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return found.group(1) if found else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(200, ROOT_DESC)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        if action == "GetStatusInfo":
            self.reply(200, ENVELOPE % (
                '<u:GetStatusInfoResponse xmlns:u="%s"><NewConnectionStatus>%s</NewConnectionStatus>'
                '<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>7</NewUptime>'
                '</u:GetStatusInfoResponse>' % (SERVICE, script.get("status", "Connected"))))
        elif action == "GetExternalIPAddress":
            self.reply(200, ENVELOPE % (
                '<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>%s</NewExternalIPAddress>'
                '</u:GetExternalIPAddressResponse>' % (SERVICE, script.get("external_ip", "100.64.0.7"))))
        elif action == "AddPortMapping":
            entry = {name: argument(body, name) for name in (
                "NewExternalPort", "NewInternalPort", "NewInternalClient", "NewProtocol",
                "NewPortMappingDescription", "NewLeaseDuration")}
            entry["kind"] = "upnp"
            record(entry)
            code = upnp_codes.pop(0) if upnp_codes else 0
            if code == 0:
                self.reply(200, ENVELOPE % ('<u:AddPortMappingResponse xmlns:u="%s"/>' % SERVICE))
            else:
                self.reply(500, ENVELOPE % (
                    '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>' % code))
        else:
            self.reply(500, ENVELOPE % "<s:Fault><faultcode>s:Client</faultcode></s:Fault>")


def serve_ssdp(ssdp, http_port):
    while True:
        data, source = ssdp.recvfrom(2048)
        if data.startswith(b"M-SEARCH"):
            ssdp.sendto((
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                "USN: uuid:scripted-gateway::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                "EXT:\r\nSERVER: scripted/1 UPnP/1.1 gateway/1\r\n"
                "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (address, http_port)).encode(), source)


def address_answer(epoch):
    external = socket.inet_aton(script.get("external_ip", "100.64.0.7"))
    return struct.pack("!BBHI", 0, 128, 0, epoch) + external


def serve_natpmp(sock):
    epoch = 1
    while True:
        data, source = sock.recvfrom(64)
        epoch += 1
        if len(data) == 2 and data[1] == 0:
            for opcode in script.get("natpmp_address_opcodes", [128]):
                if opcode == 128:
                    sock.sendto(address_answer(epoch), source)
                else:
                    sock.sendto(struct.pack("!BBHIHHI", 0, opcode, 0, epoch, 7000, 7000, 3600), source)
        elif len(data) == 12 and data[1] in (1, 2):
            _, opcode, _, private, public, lifetime = struct.unpack("!BBHHHI", data)
            record({"kind": "natpmp", "opcode": opcode, "private": private, "public": public,
                    "lifetime": lifetime})
            reply = natpmp_replies.pop(0) if natpmp_replies else {}
            if reply.get("address_first", False):
                sock.sendto(address_answer(epoch), source)
            if reply.get("address_only", False):
                continue
            answer = struct.pack("!BBHIHHI", 0, 128 + opcode, reply.get("result", 0), epoch,
                                 private + reply.get("private_delta", 0),
                                 reply.get("public_port", public or private), lifetime)
            sock.sendto(answer[:reply.get("cut_to", len(answer))], source)


if script.get("upnp", True):
    server = ThreadingHTTPServer((address, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp_socket.bind((address, 1900))
    threading.Thread(target=serve_ssdp, args=(ssdp_socket, server.server_address[1]), daemon=True).start()
if script.get("natpmp", False):
    natpmp_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    natpmp_socket.bind((address, 5351))
    threading.Thread(target=serve_natpmp, args=(natpmp_socket,), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
