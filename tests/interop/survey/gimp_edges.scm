; Edge cases for GIMP 2.10, run by make_survey_files.sh in a folder holding
; bg.png (64 x 64, smoothed noise), big.png (120 x 100, a ramp fading from
; alpha 40 to 255) and sq.png (20 x 20, flat), after gimp_lib.scm:
; a layer larger than the canvas with a mask partly off it, a disabled mask,
; layers wholly off the canvas and one in a hidden group, masked groups
; nested three deep with opacities, a black mask hiding its layer beside an
; empty group.
(define (base name) (let ((img (car (gimp-image-new 64 64 RGB)))) (load-layer img "bg.png" 0 "bg" 0 0 LAYER-MODE-NORMAL-LEGACY 100 TRUE) img))
; a layer larger than the canvas on every side, masked, the mask off the canvas in part
(let* ((img (base "e1")) (l (load-layer img "big.png" 0 "big" -30 -20 LAYER-MODE-NORMAL-LEGACY 90 TRUE)))
  (add-mask img l 0 0 119 99 #t) (save img "edge_big_masked.psd"))
; a disabled mask
(let* ((img (base "e2")) (l (load-layer img "big.png" 0 "big" -10 -10 LAYER-MODE-NORMAL-LEGACY 100 TRUE)))
  (add-mask img l 0 0 60 50 #t) (gimp-layer-set-apply-mask l FALSE) (save img "edge_mask_disabled.psd"))
; layers wholly off the canvas, and one inside a hidden group
(let* ((img (base "e3")))
  (load-layer img "sq.png" 0 "off right" 70 10 LAYER-MODE-NORMAL-LEGACY 100 TRUE)
  (load-layer img "sq.png" 0 "off top" 10 -40 LAYER-MODE-MULTIPLY-LEGACY 100 TRUE)
  (let ((g (new-group img 0 "hidden group" LAYER-MODE-NORMAL-LEGACY 100 FALSE)))
    (load-layer img "sq.png" g "in hidden group" 20 20 LAYER-MODE-NORMAL-LEGACY 100 TRUE))
  (load-layer img "sq.png" 0 "visible" 30 30 LAYER-MODE-SCREEN-LEGACY 60 TRUE)
  (save img "edge_off_canvas.psd"))
; a masked group at 60 % with a masked layer, nested three deep
(let* ((img (base "e4")) (g1 (new-group img 0 "g1" LAYER-MODE-NORMAL-LEGACY 60 TRUE))
       (g2 (new-group img g1 "g2" LAYER-MODE-NORMAL-LEGACY 80 TRUE))
       (g3 (new-group img g2 "g3" LAYER-MODE-NORMAL-LEGACY 100 TRUE))
       (l (load-layer img "big.png" g3 "deep" -20 -5 LAYER-MODE-NORMAL-LEGACY 100 TRUE)))
  (add-mask img l 10 10 80 60 #f) (add-mask img g1 0 64 64 0 #f) (add-mask img g3 64 0 0 0 #t)
  (save img "edge_nested_masks.psd"))
; a mask filled black, wholly hiding its layer; an empty group
(let* ((img (base "e5")) (l (load-layer img "big.png" 0 "masked out" -5 -5 LAYER-MODE-NORMAL-LEGACY 100 TRUE))
       (m (car (gimp-layer-create-mask l ADD-MASK-BLACK))))
  (gimp-layer-add-mask l m) (new-group img 0 "empty group" LAYER-MODE-NORMAL-LEGACY 50 TRUE)
  (save img "edge_black_mask.psd"))
(gimp-quit 0)
