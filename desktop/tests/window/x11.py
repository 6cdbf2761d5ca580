"""Just enough Xlib (through ctypes) for the window tests: which top-level window has the
keyboard focus, and typing keys through the XTEST extension."""
import ctypes
import time


def wait_until(predicate, timeout=20):
    """Polls `predicate` (window state changes asynchronously) until it holds or `timeout`
    seconds pass; whether it held."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class X11:
    """Just enough Xlib to see which top-level window has the keyboard focus."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.lib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                            ctypes.POINTER(ctypes.c_int)]
        self.lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = self.lib.XOpenDisplay(None)
        assert self.dpy, "cannot open the X display"
        self.root = self.lib.XDefaultRootWindow(self.dpy)

    def key(self, keysym, shift=False):
        """Presses and releases one key through the XTEST extension."""
        code = self.lib.XKeysymToKeycode(self.dpy, self.lib.XStringToKeysym(keysym.encode()))
        shift_code = self.lib.XKeysymToKeycode(self.dpy, self.lib.XStringToKeysym(b"Shift_L"))
        if shift:
            self.xtst.XTestFakeKeyEvent(self.dpy, shift_code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        if shift:
            self.xtst.XTestFakeKeyEvent(self.dpy, shift_code, 0, 0)
        self.lib.XSync(self.dpy, 0)

    def type_text(self, text):
        names = {"/": ("slash", False), "_": ("underscore", True), "-": ("minus", False),
                 ".": ("period", False)}
        for ch in text:
            if ch in names:
                self.key(*names[ch])
            elif ch.isalnum():
                self.key(ch.lower() if ch.isalpha() else ch, shift=ch.isupper())
            else:
                raise ValueError(f"cannot type {ch!r}")
            time.sleep(0.01)

    def focus_root(self):
        self.lib.XSetInputFocus(self.dpy, self.root, 2, 0)  # RevertToParent, CurrentTime
        self.lib.XSync(self.dpy, 0)

    def focused_title(self):
        """The name of the focused window or of its nearest named ancestor."""
        self.lib.XSync(self.dpy, 0)
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.lib.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        w = window.value
        while w > 1 and w != self.root:
            name = ctypes.c_char_p()
            if self.lib.XFetchName(self.dpy, w, ctypes.byref(name)) and name.value:
                return name.value.decode()
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if not self.lib.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent),
                                       ctypes.byref(children), ctypes.byref(count)):
                return None
            w = parent.value
        return None

    def titles(self):
        """The names of the root's children (the top-level windows, without a WM)."""
        return [name for _, name in self._toplevels()]

    def focus(self, title):
        """Gives the keyboard focus to the top-level window with this name (there is no window
        manager to do it); false when there is none."""
        for window, name in self._toplevels():
            if name == title:
                self.lib.XSetInputFocus(self.dpy, window, 2, 0)
                self.lib.XSync(self.dpy, 0)
                return True
        return False

    def _toplevels(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.lib.XSync(self.dpy, 0)
        if not self.lib.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        names = []
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.lib.XFetchName(self.dpy, children[i], ctypes.byref(name)) and name.value:
                names.append((children[i], name.value.decode()))
        return names
