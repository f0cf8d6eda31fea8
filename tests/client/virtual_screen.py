"""A virtual screen of a test's own (Xvfb on a display number the server
picks among the free ones) and a person's hands and eyes on it: pointer
clicks and typed keys through the XTEST extension, screenshots saved as PNG,
the colour of a pixel, the stacking of top-level windows.

Reached through the X libraries with ctypes, so nothing beyond Debian's
Xvfb and the X client libraries is needed."""

import ctypes
import ctypes.util
import os
import select
import struct
import subprocess
import time
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XKeycodeToKeysym.restype = ctypes.c_ulong
_x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]

_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2
_IS_VIEWABLE = 2
# Keysym names of the characters typed that are not their own names.
_KEYSYMS = {"@": "at", ".": "period", "-": "minus", " ": "space", "_": "underscore", "!": "exclam",
            ",": "comma", "\n": "Return"}


class VirtualScreen:
    """Xvfb of the test's own; `display` is its DISPLAY value."""

    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                        f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                                       pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 60
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read_end], [], [], 1)[0]:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.server.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self._x = _x11.XOpenDisplay(self.display.encode())
        if not self._x:
            self.stop()
            raise RuntimeError("cannot open " + self.display)
        self.root = _x11.XDefaultRootWindow(self._x)

    def stop(self):
        if getattr(self, "_x", None):
            _x11.XCloseDisplay(self._x)
            self._x = None
        self.server.terminate()
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    # Hands.
    def move_to(self, x, y):
        _xtst.XTestFakeMotionEvent(self._x, -1, int(x), int(y), 0)
        _x11.XSync(self._x, 0)

    def click(self, x, y, button=1):
        """A click at the screen point: move, a short rest as a hand takes,
        press, release."""
        self.move_to(x, y)
        time.sleep(0.1)
        _xtst.XTestFakeButtonEvent(self._x, button, 1, 0)
        _x11.XSync(self._x, 0)
        time.sleep(0.05)
        _xtst.XTestFakeButtonEvent(self._x, button, 0, 0)
        _x11.XSync(self._x, 0)

    def key(self, name):
        """Down and up of the key with this keysym name ("Return", "a")."""
        self._press(_x11.XStringToKeysym(name.encode()))

    def type(self, text):
        for character in text:
            self._press(_x11.XStringToKeysym(_KEYSYMS.get(character, character).encode()))

    def _press(self, keysym):
        code = _x11.XKeysymToKeycode(self._x, keysym)
        if not code:
            raise ValueError(f"no key for keysym {keysym:#x}")
        # A keysym that is not the key's first needs Shift, as on a keyboard.
        shift = _x11.XKeycodeToKeysym(self._x, code, 0) != keysym
        shift_code = _x11.XKeysymToKeycode(self._x, _x11.XStringToKeysym(b"Shift_L"))
        if shift:
            _xtst.XTestFakeKeyEvent(self._x, shift_code, 1, 0)
        _xtst.XTestFakeKeyEvent(self._x, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self._x, code, 0, 0)
        if shift:
            _xtst.XTestFakeKeyEvent(self._x, shift_code, 0, 0)
        _x11.XSync(self._x, 0)
        time.sleep(0.02)

    # Eyes.
    def capture(self):
        """The whole screen: (width, height, BGRX bytes)."""
        pointer = _x11.XGetImage(self._x, self.root, 0, 0, self.width, self.height, _ALL_PLANES, _Z_PIXMAP)
        if not pointer:
            raise RuntimeError("the screen could not be read")
        image = _XImage.from_address(pointer)
        if image.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {image.bits_per_pixel} bits per pixel")
        stride = image.bytes_per_line
        data = ctypes.string_at(image.data, stride * image.height)
        _x11.XFree(image.data)
        _x11.XFree(pointer)
        rows = b"".join(data[row * stride:row * stride + 4 * self.width] for row in range(self.height))
        return Shot(self.width, self.height, rows)

    def top_levels(self):
        """The root's mapped children, bottom to top: [(name, x, y, w, h)]."""
        root_return, parent_return = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        found = []
        if _x11.XQueryTree(self._x, self.root, ctypes.byref(root_return), ctypes.byref(parent_return),
                           ctypes.byref(children), ctypes.byref(count)):
            for i in range(count.value):
                attributes = _XWindowAttributes()
                _x11.XGetWindowAttributes(self._x, children[i], ctypes.byref(attributes))
                if attributes.map_state != _IS_VIEWABLE:
                    continue
                name = ctypes.c_char_p()
                title = ""
                if _x11.XFetchName(self._x, children[i], ctypes.byref(name)) and name.value is not None:
                    title = name.value.decode(errors="replace")
                found.append((title, attributes.x, attributes.y, attributes.width, attributes.height))
            if children:
                _x11.XFree(children)
        return found


class Shot:
    """A screenshot: pixels as 0xRRGGBB, and PNG output."""

    def __init__(self, width, height, bgrx):
        self.width, self.height, self.bgrx = width, height, bgrx

    def pixel(self, x, y):
        at = 4 * (y * self.width + x)
        blue, green, red = self.bgrx[at], self.bgrx[at + 1], self.bgrx[at + 2]
        return red << 16 | green << 8 | blue

    def save_png(self, path):
        rgb = bytearray(3 * self.width * self.height)
        rgb[0::3] = self.bgrx[2::4]
        rgb[1::3] = self.bgrx[1::4]
        rgb[2::3] = self.bgrx[0::4]
        line = 3 * self.width
        raw = b"".join(b"\0" + bytes(rgb[row * line:(row + 1) * line]) for row in range(self.height))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
