# targets of the extras module
