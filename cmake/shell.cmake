# targets of the shell module
