// Only the Latin cut: the display font sets the product's name and headings in Latin letters.
import '@fontsource/dela-gothic-one/latin-400.css';
