corvane_test(text_test corvane_base)
corvane_test(json_test corvane_base)
corvane_test(store_test corvane_store)
