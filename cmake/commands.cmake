# targets of the commands module
