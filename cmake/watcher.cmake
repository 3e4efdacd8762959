# targets of the watcher module
