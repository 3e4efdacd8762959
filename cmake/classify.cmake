# targets of the classify module
corvane_test(classify_test corvane_classify)
