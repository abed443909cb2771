// The product name; the only place code writes it (the entry document's title repeats it).
export const PRODUCT_NAME = 'Tolm';
