# targets of the classify module
corvane_test(classify_test corvane_classify src/classify_drafts_test.cpp)
