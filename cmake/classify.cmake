# targets of the classify module
