# targets of the bridge module
