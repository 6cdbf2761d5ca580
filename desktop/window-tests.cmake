# real-window tests: added below
