// placeholder until the coder lands
