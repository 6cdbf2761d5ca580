"""A throw-away home for one test run: HOME and the XDG folders point into a temporary
directory, so the program never touches the real user's files."""
import os
import tempfile


def isolated_env(root):
    env = dict(os.environ)
    dirs = {
        "HOME": "home",
        "XDG_CONFIG_HOME": "config",
        "XDG_DATA_HOME": "data",
        "XDG_CACHE_HOME": "cache",
        "XDG_STATE_HOME": "state",
        "XDG_RUNTIME_DIR": "runtime",
    }
    for var, name in dirs.items():
        path = os.path.join(root, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    return env


def temp_root(prefix):
    return tempfile.mkdtemp(prefix=prefix)
